"""morvexcalc.report() and a PeakList in a notebook: the page `morvex report` writes, from the
same data."""

import html
import json
import os
import pathlib
import re
import subprocess

import numpy as np
import pytest

import morvexcalc

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "example_spectrum.Spe"

pytestmark = pytest.mark.skipif(not morvexcalc._core.HAS_REPORT,
                                reason="this build has no HTML report (no node_modules/uplot)")


def data_block(page):
    found = re.search(r'<script type="application/json" id="morvex-data">(.*?)</script>', page,
                      re.S)
    assert found, "no data block"
    return json.loads(found.group(1))


@pytest.fixture(scope="module")
def example():
    return morvexcalc.read(str(EXAMPLE)).spectra[0]


def test_page_carries_the_tools_data(example, tmp_path):
    tool = os.environ.get("MORVEXCALC_TOOL")
    if not tool:
        pytest.skip("the morvex tool is not part of this build (MORVEXCALC_TOOL unset)")
    tool_page = tmp_path / "tool.html"
    subprocess.run([tool, "report", "-q", str(EXAMPLE), "-o", str(tool_page)], check=True)
    from_tool = data_block(tool_page.read_text(encoding="utf-8"))
    python_page = tmp_path / "python.html"
    page = morvexcalc.report(morvexcalc.find_peaks(example, nuclides=True), python_page,
                             file=str(EXAMPLE))
    assert python_page.read_text(encoding="utf-8") == page
    from_python = data_block(page)
    assert from_python["channels"] == from_tool["channels"]
    # The fitted model, whose residuals the page draws under the counts.
    model = from_python["channels"]["model_counts"]
    assert len(model) == len(from_python["channels"]["counts"]) and None in model
    assert from_python["metadata"] == from_tool["metadata"]
    # The entry is the tool's but for the file's format, which a record does not know.
    tool_entry = {k: v for k, v in from_tool["result"].items() if k != "format"}
    assert from_python["result"] == tool_entry
    # The rest of the page is the same builder's: only the data (the generator) differs.
    strip = re.compile(r'<script type="application/json" id="morvex-data">.*?</script>', re.S)
    assert strip.sub("", page) == strip.sub("", tool_page.read_text(encoding="utf-8"))


def test_background_is_drawn_as_the_tool_draws_it(example, tmp_path):
    tool = os.environ.get("MORVEXCALC_TOOL")
    if not tool:
        pytest.skip("the morvex tool is not part of this build (MORVEXCALC_TOOL unset)")
    if not morvexcalc._core.HAS_ENERGIES:
        pytest.skip("this build cannot subtract a background")
    # A background of half the live time with the same counts: the spectrum, scaled by two.
    background = morvexcalc.SpectrumRecord(
        name="bg", counts=example.counts, live_time_s=example.live_time_s / 2,
        real_time_s=example.real_time_s / 2, energy_calibration=example.energy_calibration)
    background_file = tmp_path / "bg.Spe"
    background.write(str(background_file))
    tool_page = tmp_path / "tool.html"
    subprocess.run([tool, "report", "-q", str(EXAMPLE), "--background", str(background_file),
                    "-o", str(tool_page)], check=True)
    from_tool = data_block(tool_page.read_text(encoding="utf-8"))["channels"]
    peaks = morvexcalc.find_peaks(example, background=background)
    from_python = data_block(morvexcalc.report(peaks))["channels"]
    assert from_python["background_counts"] == from_tool["background_counts"]
    # Matched through the two calibrations, whose inversion leaves a few 1e-7 counts.
    np.testing.assert_allclose(from_python["background_counts"], 2 * example.counts, atol=1e-6)
    assert "background_counts" not in data_block(morvexcalc.report(example))["channels"]


def test_hostile_texts_stay_inside_the_data_block(example):
    hostile = "</script><script>alert(1)</script>\u2028<!--"
    record = morvexcalc.SpectrumRecord(
        name=hostile, counts=example.counts, live_time_s=10.0, real_time_s=11.0,
        energy_calibration=example.energy_calibration, metadata=[("remark", hostile)])
    page = morvexcalc.report(record, file="x/\"><img src=x onerror=alert(1)>.spe")
    assert page.count("</script>") == 3  # the page's own blocks only
    assert "<img" not in page
    raw = re.search(r'id="morvex-data">(.*?)</script>', page, re.S).group(1)
    assert "\u2028" not in raw and "<" not in raw
    data = data_block(page)
    assert data["result"]["notes"]["name"] == hostile
    assert data["metadata"] == [["remark", hostile]]
    assert "<title>&quot;&gt;&lt;img" in page or "<title>\"&gt;&lt;img" in page


def test_bare_counts_and_refused_options(example):
    page = morvexcalc.report(np.asarray(example.counts), fwhm_ch=7.0)
    data = data_block(page)
    assert len(data["channels"]["counts"]) == len(example.counts)
    assert data["channels"]["energy_calibration_keV"] == []
    assert len(data["result"]["rows"]) > 0
    with pytest.raises(TypeError):
        morvexcalc.report(morvexcalc.find_peaks(example), fwhm_ch=7.0)


def test_notebook_shows_the_page_in_a_sandboxed_frame(example):
    peaks = morvexcalc.find_peaks(example)
    frame = peaks._repr_html_()
    found = re.fullmatch(r'<iframe sandbox="allow-scripts" style="[^"]*" srcdoc="([^"]*)"></iframe>',
                         frame)
    assert found, frame[:200]
    assert html.unescape(found.group(1)) == morvexcalc.report(peaks)


def test_repr_is_short_and_says_what_the_list_holds(example):
    peaks = morvexcalc.find_peaks(example)
    text = repr(peaks)
    assert len(text) < 400
    assert "9 rows" in text and "4 rejected" in text and "8192 channels" in text
    assert "661.7" in text
    empty = morvexcalc.find_peaks(np.zeros(1024))
    assert "0 rows" in repr(empty)
