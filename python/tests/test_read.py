"""morvexcalc.read(): the command-line tool's readers, on the real spectra where present."""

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
            assert record.live_time_s >= 0 and record.real_time_s >= 0
            if record.live_time_s > 0 and record.real_time_s > 0:
                assert record.live_time_s <= record.real_time_s * (1 + 1e-9), path.name
            assert record.energy_calibration.dtype == np.float64
            lib = morvexcalc.Library(counts[: morvexcalc.SPC_CHANNELS])
            shown = min(counts.size, morvexcalc.SPC_CHANNELS)
            np.testing.assert_array_equal(lib.spectrum()[:shown], counts[:shown])


@needs_readers
def test_a_missing_file_raises_read_error(tmp_path):
    with pytest.raises(morvexcalc.ReadError) as raised:
        morvexcalc.read(tmp_path / "absent.spe")
    assert isinstance(raised.value, OSError)
