"""morvexcalc.read(): the command-line tool's readers, on the real spectra where present."""

import datetime
import os

import numpy as np
import pytest

import morvexcalc
from morvexcalc import _core

needs_readers = pytest.mark.skipif(
    not _core.HAS_READERS, reason="built without the file readers (no morvexcalc_io target)"
)


def test_a_build_without_readers_says_so():
    if _core.HAS_READERS:
        pytest.skip("this build has the file readers")
    with pytest.raises(NotImplementedError, match="no spectrum file readers"):
        morvexcalc.read("spectrum.spe")


@needs_readers
def test_every_real_spectrum_reads_and_loads(spectra_dir):
    paths = sorted(p for p in spectra_dir.iterdir() if p.is_file() and p.suffix.lower() != ".md")
    assert paths
    for path in paths:
        file = morvexcalc.read(path)
        assert file.spectra, path.name
        for record in file.spectra:
            counts = record.counts
            assert counts.dtype == np.float64 and counts.ndim == 1 and counts.size > 0
            assert np.all(np.isfinite(counts)) and np.all(counts >= 0), path.name
            live, real = record.live_time_s, record.real_time_s
            assert not live < 0 and not real < 0, path.name  # NaN when the file does not say
            if live > 0 and real > 0:
                assert live <= real * (1 + 1e-9), path.name
            assert record.energy_calibration.dtype == np.float64
            assert all(first <= last for first, last in record.rois)
            assert all(isinstance(k, str) and isinstance(v, str) for k, v in record.metadata)
            assert isinstance(record.start_time, datetime.datetime), path.name
            assert record.start_time.isoformat().startswith(record.start_time_text[:19])
            shown = min(counts.size, morvexcalc.SPC_CHANNELS)
            lib = morvexcalc.Library(counts[:shown])
            np.testing.assert_array_equal(lib.spectrum()[:shown], counts[:shown])


FILE_SYSTEM_CASES = [
    ("absent", lambda tmp: tmp / "absent.spe", FileNotFoundError),
    ("under a file", lambda tmp: (tmp / "f").write_text("x") and tmp / "f" / "x.spe",
     NotADirectoryError),
    ("folder", lambda tmp: tmp, IsADirectoryError),
]


@needs_readers
@pytest.mark.parametrize(("case", "make", "kind"), FILE_SYSTEM_CASES,
                         ids=[c[0] for c in FILE_SYSTEM_CASES])
def test_file_system_errors_are_the_builtin_ones(tmp_path, case, make, kind):
    path = make(tmp_path)
    for given in (path, str(path), os.fsencode(path)):
        with pytest.raises(kind) as raised:
            morvexcalc.read(given)
        error = raised.value
        assert isinstance(error, morvexcalc.ReadError)  # callers catching ReadError still do
        assert error.filename == str(path) and error.path == str(path)
        assert error.errno is not None and error.where == "file"


@needs_readers
@pytest.mark.skipif(os.geteuid() == 0, reason="root may read any file, so no PermissionError")
def test_an_unreadable_file_raises_permission_error(tmp_path):
    path = tmp_path / "locked.spe"
    path.write_text("$DATA:\n0 1\n1\n2\n")
    path.chmod(0)
    with pytest.raises(PermissionError) as raised:
        morvexcalc.read(path)
    assert raised.value.filename == str(path)


@needs_readers
def test_a_file_name_that_is_not_utf8_reads_and_round_trips(tmp_path):
    path = os.path.join(os.fsencode(tmp_path), b"spectrum-\xff.spe")
    with open(path, "wb") as f:
        f.write(b"$SPEC_ID:\nx\n$DATE_MEA:\n06/01/2026 12:00:00\n$DATA:\n0 2\n1\n2\n3\n")
    file = morvexcalc.read(path)
    assert os.fsencode(file.path) == path
    (record,) = file.spectra
    assert record.start_time == datetime.datetime(2026, 6, 1, 12, 0, 0)
    with open(path, "wb") as f:
        f.write(b"$DATA:\n0 2\n1\nnot-a-count\n")
    with pytest.raises(morvexcalc.ReadError) as raised:
        morvexcalc.read(path)
    assert not isinstance(raised.value, FileNotFoundError)
    assert os.fsencode(raised.value.filename) == path


@needs_readers
def test_a_malformed_file_says_where(tmp_path):
    path = tmp_path / "broken.spe"
    path.write_text("$SPEC_ID:\nbroken\n$DATA:\n0 3\n1\n2\nnot-a-count\n")
    with pytest.raises(morvexcalc.ReadError) as raised:
        morvexcalc.read(path)
    assert raised.value.where in ("line", "byte")
    assert raised.value.position > 0
    assert raised.value.reason


@needs_readers
def test_a_real_spectrum_analyses_and_plots(spectra_dir, plot_dir):
    path = spectra_dir / "Co60LowResNoCalib.spe"
    if not path.exists():
        pytest.fail(f"{path} is missing from the spectra folder")
    from morvexcalc.plot import plot_spectrum

    (record,) = morvexcalc.read(path).spectra
    lib = morvexcalc.Library(record.counts)
    table = lib.peak(5, 20, record.counts.size - 20, 30, 3.0)  # 13-point: the lines are wide
    # The Co-60 lines lie near channels 492 and 556 of this scintillator spectrum.
    for line in (492, 556):
        assert np.min(np.abs(table["centroid"] - line)) < 15, table["centroid"]
    regions = [lib.aroi(16, int(round(c)), record.counts.size - 1) for c in table["centroid"]
               if 37 <= c <= record.counts.size - 40]
    ax = plot_spectrum(record.counts, peaks=table, regions=regions, title=path.name)
    ax.figure.savefig(plot_dir / "Co60LowResNoCalib.png", dpi=100)
    assert len(ax.patches) == len(regions) > 0


@needs_readers
def test_real_spectra_give_the_c_interface_results(spectra_dir, c_interface):
    from test_c_interface import assert_table_equal

    paths = sorted(p for p in spectra_dir.iterdir() if p.suffix.lower() in (".spe", ".cnf"))
    if not paths:
        pytest.fail(f"no .spe or .cnf spectra in {spectra_dir}")
    for path in paths:
        counts = morvexcalc.read(path).spectra[0].counts[: morvexcalc.SPC_CHANNELS]
        if np.any(counts != np.trunc(counts)):
            continue
        lib = morvexcalc.Library()
        for ch in range(morvexcalc.SPC_CHANNELS):
            c_interface.sendspc(ch, 0)
        lib.load(counts)
        c_interface.load(counts.astype(np.int32))
        for filter_type in range(morvexcalc.FILTER_TYPES):
            table = lib.peak(filter_type, 0, counts.size - 1, 100, 3.0)
            count, columns = c_interface.peak(filter_type, 0, counts.size - 1, 100, 3.0)
            assert len(table) == count, path.name
            assert_table_equal(table, columns)
        found = lib.naipeak(7, 2, 0, counts.size)
        c_peaks, c_derivative = c_interface.naipeak(7, 2, 0, counts.size)
        np.testing.assert_array_equal(found.peaks, c_peaks)
        np.testing.assert_array_equal(found.derivative, c_derivative)


@needs_readers
def test_fit_to_library_follows_the_tools_channel_rules(spectra_dir):
    path = spectra_dir / "ba133_source_640s_20100317.n42"
    if not path.exists():
        pytest.fail(f"{path} is missing from the spectra folder")
    record = morvexcalc.read(path).spectra[0]
    counts = record.counts
    assert counts.size == 16384

    with pytest.warns(morvexcalc.ChannelFitWarning, match="summed 2 channels") as issued:
        paired = record.fit_to_library()  # too long: summed in pairs, with a warning
    assert (paired.rebin, paired.offset, paired.filled_channels) == (2, 0, 8192)
    assert paired.warnings == [str(w.message) for w in issued]
    assert not any("--" in text for text in paired.warnings)  # Python's words, not the tool's
    np.testing.assert_array_equal(paired.counts, np.rint(counts[0::2] + counts[1::2]))
    assert paired.counts.dtype == np.int32
    # Channel k stands for the centre of input channels 2k and 2k + 1.
    c = record.energy_calibration
    energy = lambda x, cal: sum(v * x**i for i, v in enumerate(cal))  # noqa: E731
    assert energy(100, paired.energy_calibration) == pytest.approx(energy(200.5, c), rel=1e-12)

    upper = record.fit_to_library(rebin=1, offset=8192)
    np.testing.assert_array_equal(upper.counts, counts[8192:])
    np.testing.assert_array_equal(morvexcalc.Library(upper.counts).spectrum(), counts[8192:])

    short = morvexcalc.SpectrumRecord("s", np.array([1.5, 2.5, -0.5, 3e10]), 1.0, 1.0, np.array([]))
    with pytest.warns(morvexcalc.ChannelFitWarning):
        fitted = short.fit_to_library()
    np.testing.assert_array_equal(fitted.counts[:5], [2, 3, -1, 2**31 - 1, 0])
    assert len(fitted.warnings) == 2  # rounded, clamped

    for arguments, kind, words in [
        ({"rebin": -1}, ValueError, "rebin = -1"),
        ({"offset": 16384}, ValueError, "offset 16384 lies past"),
        ({"rebin": 2.7}, TypeError, "rebin must be an integer"),
        ({"offset": 1.0}, TypeError, "offset must be an integer"),
        ({"rebin": True}, TypeError, "rebin must be an integer"),
    ]:
        with pytest.raises(kind, match=words) as raised:
            record.fit_to_library(**arguments)
        assert "--" not in str(raised.value)
    assert record.fit_to_library(rebin=np.int64(4), offset=np.int32(0)).rebin == 4
