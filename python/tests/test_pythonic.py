"""What a numpy/pandas user expects: the version, named codes, the tool's defaults, tables."""

import pathlib
import re

import numpy as np
import pytest

import morvexcalc
from conftest import synthetic_spectrum

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_the_version_is_the_projects():
    project = re.search(r"project\(morvexcalc VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())
    assert morvexcalc.__version__ == project.group(1)


def test_named_codes_are_the_integer_codes():
    counts = synthetic_spectrum(seed=21)
    lib = morvexcalc.Library(counts)
    assert (lib.peak(morvexcalc.FilterType.SECOND_DERIVATIVE_9, 0, 8191, 50, 3.0).tobytes()
            == lib.peak(4, 0, 8191, 50, 3.0).tobytes())
    np.testing.assert_array_equal(lib.smooth(morvexcalc.SmoothingType.NEAR_GAUSSIAN, 7),
                                  lib.smooth(1, 7))
    assert lib.centroid(morvexcalc.CentroidMethod.PARABOLIC, 1000) == lib.centroid(3, 1000)


def test_keyword_defaults_are_the_tools():
    counts = synthetic_spectrum(seed=22)
    lib = morvexcalc.Library(counts)
    assert lib.peak().tobytes() == lib.peak(2, 20, 8170, 200, 4.0).tobytes()
    (batch,) = morvexcalc.peak_many([counts])
    assert batch.tobytes() == lib.peak().tobytes()
    np.testing.assert_array_equal(lib.smooth(), morvexcalc.Library(counts).smooth(0, 5, 8191))
    np.testing.assert_array_equal(lib.naipeak().peaks, lib.naipeak(7, 2, 0, 8192).peaks)


def test_tables_convert_to_dataframes_and_back():
    counts = synthetic_spectrum(seed=23)
    lib = morvexcalc.Library(counts)
    table = lib.peak()
    listed = morvexcalc.peak_list(table, [0.5, 0.2])
    assert listed.dtype == morvexcalc.PEAK_LIST_DTYPE and len(listed) == len(table) > 3
    np.testing.assert_array_equal(listed["peak"], np.arange(1, len(table) + 1))
    np.testing.assert_array_equal(listed["energy_keV"], 0.5 + 0.2 * table["centroid"])
    no_calibration = morvexcalc.peak_list(table)
    assert np.all(np.isnan(no_calibration["energy_keV"]) & np.isnan(no_calibration["fwhm_keV"]))

    frame = morvexcalc.to_dataframe(listed)
    assert list(frame.columns) == list(morvexcalc.PEAK_LIST_DTYPE.names)
    assert morvexcalc.to_structured(frame).tobytes() == listed.tobytes()
    regions = [lib.aroi(8, int(c)) for c in table["centroid"][:3]]
    roi_frame = morvexcalc.to_dataframe(regions)
    assert list(roi_frame.columns) == list(morvexcalc.RegionOfInterest._fields)
    assert roi_frame["net_area"].tolist() == [r.net_area for r in regions]
    with pytest.raises(ValueError, match="no rows"):
        morvexcalc.to_structured([])


@pytest.mark.skipif(not morvexcalc._core.HAS_READERS, reason="built without the file readers")
def test_read_records_as_a_table():
    path = ROOT / "examples" / "example_spectrum.Spe"
    file = morvexcalc.read(path)
    frame = morvexcalc.records_table([file, file])
    assert list(frame.columns) == list(morvexcalc.RECORD_COLUMNS)
    assert len(frame) == 2 and frame["file"].tolist() == [str(path)] * 2
    (record,) = file.spectra
    row = frame.iloc[0]
    assert row["channels"] == record.counts.size and row["total_counts"] == record.counts.sum()
    assert row["live_time_s"] == 3600 and row["real_time_s"] == 3612
    assert row["start_time"].isoformat() == "2026-06-01T12:00:00"
    assert row["energy_calibration_keV"] == (0.5, 0.2, 0.0)


def test_aroi_takes_the_tools_window_and_needs_a_channel():
    lib = morvexcalc.Library(synthetic_spectrum(seed=24))
    assert lib.aroi(channel=1000) == lib.aroi(8, 1000, 8191)
    with pytest.raises(TypeError, match="channel near the peak"):
        lib.aroi()
