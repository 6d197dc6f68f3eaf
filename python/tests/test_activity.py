"""Efficiency and activities from Python: the same values as the command-line tool's JSON, the
DataFrames, and the refusals."""

import json
import math
import os
import subprocess

import pytest

import morvexcalc

pytestmark = pytest.mark.skipif(
    not getattr(morvexcalc._core, "HAS_ACTIVITY", False), reason="built without the activity module"
)

SOURCES = [
    ("67_spectrum_EG_3_source_Ba-133.xml", "Ba-133", 82360, "2017-12-30", "2022-05-12"),
    ("74_spectrum_EG_3X_source_Co-57.xml", "Co-57", 495200, "2017-12-30", "2022-05-12"),
    ("76_spectrum_EG_3_source_Eu-152.xml", "Eu-152", 441800, "2017-12-30", "2022-05-12"),
    ("24_spectrum_EG_3X_source_Cs-137.xml", "Cs-137", 858900, "2015-07-01", ""),
]
CESIUM = "24_spectrum_EG_3X_source_Cs-137.xml"


@pytest.fixture
def sources_csv(spectra_dir, tmp_path):
    folder = spectra_dir / "handheld"
    if not folder.is_dir():
        pytest.skip(f"no handheld spectra in {spectra_dir}")
    lines = ["file,nuclide,activity_bq,reference_date,measured"]
    lines += [f"{folder / f},{n},{a},{r},{m}" for f, n, a, r, m in SOURCES]
    path = tmp_path / "sources.csv"
    path.write_text("\n".join(lines) + "\n")
    return path


def tool(*args):
    tool = os.environ.get("MORVEXCALC_TOOL")
    if not tool:
        pytest.skip("the morvex tool is not part of this build (MORVEXCALC_TOOL unset)")
    done = subprocess.run([tool, *map(str, args), "--format", "json"], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)["files"][0]


def test_efficiency_and_activity_are_the_tools(sources_csv, tmp_path):
    e = morvexcalc.efficiency(sources_csv)
    written = tmp_path / "eff.json"
    tool_result = tool("efficiency", "--sources", sources_csv, "-o", written)
    assert e.json["curve"] == tool_result["curve"]
    assert e.json == json.loads(written.read_text())
    points = e.points
    assert len(points) == len(e.json["points"]) > 3
    assert {"energy_keV", "efficiency", "efficiency_sigma", "counting_relative_sigma",
            "certificate_relative_sigma", "coincidence_summing"} <= set(points.columns)
    lo, hi = e.curve["validity_keV"]
    assert e.efficiency(lo) == pytest.approx(points.loc[points.energy_keV.idxmin(), "curve"])
    assert e.efficiency([lo, hi]).shape == (2,)

    path = [line.split(",")[0] for line in sources_csv.read_text().splitlines() if CESIUM in line][0]
    a = morvexcalc.activity(path, written, nuclides=["Cs-137", "Co-60"], date="2015-07-01")
    by_tool = tool("activity", path, "--efficiency", written, "--nuclides", "Cs-137,Co-60",
                   "--date", "2015-07-01")
    assert a.json["nuclides"] == by_tool["nuclides"]
    table = a.nuclides.set_index("nuclide")
    assert bool(table.loc["Cs-137", "detected"])
    assert table.loc["Cs-137", "activity_at_date_bq"] == pytest.approx(858.9e3, rel=0.1)
    # Co-60 lies outside the curve's range here: no activity, never a negative one.
    assert not bool(table.loc["Co-60", "detected"])
    assert math.isnan(table.loc["Co-60", "activity_bq"])
    assert set(a.lines.nuclide) == {"Cs-137"}


def test_refusals(tmp_path, sources_csv):
    with pytest.raises(morvexcalc.EfficiencyError):
        morvexcalc.Efficiency({"format": "something else"})
    bad = tmp_path / "bad.csv"
    bad.write_text("file,nuclide,activity_bq\nx,Cs-137,1\n")
    with pytest.raises(morvexcalc.EfficiencyError):
        morvexcalc.efficiency(bad)
    e = morvexcalc.efficiency(sources_csv)
    path = [line.split(",")[0] for line in sources_csv.read_text().splitlines() if CESIUM in line][0]
    with pytest.raises(morvexcalc.DateError):
        morvexcalc.activity(path, e, date="2015-02-30")
    with pytest.raises(morvexcalc.ActivityError):
        morvexcalc.activity(path, e, nuclides=["Xx-1"])
    with pytest.raises(ValueError):
        morvexcalc.activity(path, e, alpha=0.7)
    with pytest.raises(ValueError):
        morvexcalc.activity(path, e, limits="guess")
    currie = morvexcalc.activity(path, e, nuclides=["Cs-137"], limits="currie")
    iso = morvexcalc.activity(path, e, nuclides=["Cs-137"])
    assert currie.json["limits"]["method"] == "currie"
    assert currie.nuclides.detection_limit_bq[0] < iso.nuclides.detection_limit_bq[0]
