"""The typed user script (mypy --strict checks it in type_check.sh) runs and gives what a
spectroscopist expects of a Ba-133 source: its 356 keV line found, calibrated and named."""

import math

import pytest

import morvexcalc
from typed_user_script import summary

pytestmark = pytest.mark.skipif(
    not getattr(morvexcalc._core, "HAS_ENERGIES", False), reason="built without the analysis layer"
)


def test_the_typed_script_reads_finds_calibrates_and_identifies(spectra_dir):
    result = summary(spectra_dir / "ba133_source_640s_20100317.n42", "Ba-133")
    assert result["best"] == "Ba-133"
    assert result["lines"] >= 5 and result["with_energy"] == result["lines"]
    channel = result["channel_356"]
    assert isinstance(channel, float) and not math.isnan(channel)
    assert result["library_rows"] > 0
