"""record.write() and SpectrumFile.sum(): spectra written back and detectors added, through the
command-line tool's writers; backgrounds and reader warnings on the records."""

import math

import numpy as np
import pytest

import morvexcalc
from morvexcalc import _core

needs_readers = pytest.mark.skipif(
    not _core.HAS_READERS, reason="built without the file readers (no morvexcalc_io target)"
)

TWO_DETECTORS = """<RadInstrumentData>
<EnergyCalibration id="e"><CoefficientValues>0 2</CoefficientValues></EnergyCalibration>
<RadMeasurement id="m"><StartDateTime>2024-01-01T00:00:00</StartDateTime>
<RealTimeDuration>PT11S</RealTimeDuration>
<Spectrum id="a" radDetectorInformationReference="A" energyCalibrationReference="e">
<LiveTimeDuration>PT10S</LiveTimeDuration><ChannelData>1 2 3</ChannelData></Spectrum>
<Spectrum id="b" radDetectorInformationReference="B" energyCalibrationReference="e">
<LiveTimeDuration>PT9.5S</LiveTimeDuration><ChannelData>10 20 30.5</ChannelData></Spectrum>
</RadMeasurement></RadInstrumentData>
"""

EXPORT = """<?xml version="1.0"?>
<ResultDataFile><ResultDataList><ResultData>
<DeviceConfigReference><Name>Handheld</Name></DeviceConfigReference>
<StartTime>2024-01-01T00:00:00</StartTime>
<EnergySpectrum><SpectrumName>Tile</SpectrumName><MeasurementTime>60</MeasurementTime>
<EnergyCalibration><Coefficients><Coefficient>0</Coefficient><Coefficient>0</Coefficient>
</Coefficients></EnergyCalibration>
<Spectrum><DataPoint>5</DataPoint><DataPoint>6</DataPoint></Spectrum></EnergySpectrum>
<BackgroundEnergySpectrum><SpectrumName>Room</SpectrumName><MeasurementTime>600</MeasurementTime>
<Spectrum><DataPoint>50</DataPoint><DataPoint>-1</DataPoint></Spectrum></BackgroundEnergySpectrum>
</ResultData></ResultDataList></ResultDataFile>
"""


def same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


def assert_kept(original, back, fmt):
    np.testing.assert_array_equal(back.counts, original.counts)
    np.testing.assert_array_equal(back.energy_calibration, original.energy_calibration)
    assert back.name == original.name
    assert back.start_time_text == original.start_time_text
    both = not math.isnan(original.live_time_s) and not math.isnan(original.real_time_s)
    if fmt != "spe" or both:
        assert same(back.live_time_s, original.live_time_s)
        assert same(back.real_time_s, original.real_time_s)
    if fmt == "spe":
        assert back.rois == original.rois


@needs_readers
def test_every_real_spectrum_written_in_every_format_reads_back(spectra_dir, tmp_path):
    paths = sorted(p for p in spectra_dir.iterdir() if p.is_file() and p.suffix.lower() != ".md")
    assert paths
    for path in paths:
        for index, record in enumerate(morvexcalc.read(path).spectra):
            for fmt in ("spe", "n42", "csv"):
                out = tmp_path / f"{path.stem}-{index}.{fmt}"
                record.write(out)
                (back,) = morvexcalc.read(out).spectra
                assert_kept(record, back, fmt)


@needs_readers
def test_sum_adds_detectors_and_times(tmp_path):
    path = tmp_path / "two.n42"
    path.write_text(TWO_DETECTORS)
    file = morvexcalc.read(path)
    total = file.sum()
    np.testing.assert_array_equal(total.counts, [11, 22, 33.5])
    assert total.live_time_s == 19.5 and total.real_time_s == 22.0
    np.testing.assert_array_equal(total.energy_calibration, [0, 2])
    assert total.name == "sum of 2 spectra"
    file.spectra[1].energy_calibration = np.array([0.0, 4.0])
    with pytest.raises(ValueError, match="differs from that of spectrum 0 'A' by up to 2"):
        file.sum()
    file.spectra.pop()
    with pytest.raises(ValueError, match="summing needs two or more"):
        file.sum()


@needs_readers
def test_backgrounds_and_warnings_on_the_records(tmp_path):
    path = tmp_path / "export.xml"
    path.write_text(EXPORT)
    file = morvexcalc.read(path)
    assert file.format == "resultdata"
    tile, room = file.spectra
    assert not tile.is_background and room.is_background
    assert room.name == "Room (background)"
    assert tile.warnings == ["the energy calibration holds only zeros; it is ignored"]
    assert room.warnings == ["1 channel holds negative counts"]
    assert tile.energy_calibration.size == 0
    room.write(tmp_path / "room.n42")
    (back,) = morvexcalc.read(tmp_path / "room.n42").spectra
    assert back.is_background


@needs_readers
def test_write_refuses_unknown_formats_and_unwritable_places(tmp_path):
    path = tmp_path / "two.n42"
    path.write_text(TWO_DETECTORS)
    record = morvexcalc.read(path).spectra[0]
    with pytest.raises(ValueError, match="cannot tell the output format"):
        record.write(tmp_path / "out.chn")
    record.write(tmp_path / "out.chn", format="csv")
    assert morvexcalc.read(tmp_path / "out.chn").format == "text"
    with pytest.raises(OSError, match="cannot create a temporary file"):
        record.write(tmp_path / "missing" / "out.spe")
    record.start_time = record.start_time.replace(year=2025)
    record.write(tmp_path / "moved.spe")
    assert morvexcalc.read(tmp_path / "moved.spe").spectra[0].start_time_text == "2025-01-01T00:00:00"
