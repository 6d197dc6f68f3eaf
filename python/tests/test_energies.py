"""Energies and nuclides from Python: the Calibration type, calibrate(), identify() with and
without a background, and the same values as the command-line tool's JSON."""

import json
import math
import os
import subprocess

import numpy as np
import pytest

import morvexcalc

pytestmark = pytest.mark.skipif(
    not getattr(morvexcalc._core, "HAS_ENERGIES", False), reason="built without the analysis layer"
)

MENDOCINO = "Mendocino_07-10-13_Acq-10-10-13.Spe"
BA133 = "ba133_source_640s_20100317.n42"


def spectrum(folder, name):
    path = folder / name
    assert path.is_file(), f"missing spectrum {path}"
    return path


def tool_json(*args):
    tool = os.environ.get("MORVEXCALC_TOOL")
    if not tool:
        pytest.skip("the morvex tool is not part of this build (MORVEXCALC_TOOL unset)")
    done = subprocess.run([tool, *args, "--format", "json"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)["files"][0]


@pytest.mark.parametrize(
    "coefficients, channel, energy",
    [([0.5, 0.2], 3306.0, 661.7), ([-0.21, 0.719, 3e-6], 1000.0, -0.21 + 719 + 3.0),
     ([0.0, 0.378444], 3860.0, 0.378444 * 3860)],
)
def test_calibration_energy_and_channel_are_inverse(coefficients, channel, energy):
    c = morvexcalc.Calibration(coefficients)
    assert c.energy(channel) == pytest.approx(energy, rel=1e-12)
    assert c.channel(energy) == pytest.approx(channel, abs=1e-6)
    assert np.allclose(c.energy(np.array([channel, channel])), [energy, energy])
    assert c.channel(1e9, hi=8191.5) is None


@pytest.mark.parametrize("bad", [[1.0], [], [0.5, float("nan")], list(range(9))])
def test_calibration_refuses_what_is_no_calibration(bad):
    with pytest.raises(ValueError):
        morvexcalc.Calibration(bad)


def test_calibration_reads_what_the_option_reads(tmp_path):
    assert morvexcalc.Calibration.from_argument("0.5 0.2").coefficients == [0.5, 0.2]
    path = tmp_path / "c.json"
    path.write_text('{"coefficients": [1.5, 0.25], "sigmas": [0.1, 0.001]}')
    c = morvexcalc.Calibration.from_argument(path)
    assert c.coefficients == [1.5, 0.25] and c.sigmas == [0.1, 0.001]
    with pytest.raises(morvexcalc.CalibrationError):
        morvexcalc.Calibration.from_argument(tmp_path / "absent.json")
    # The module's error names no option of the tool.
    with pytest.raises(morvexcalc.CalibrationError, match="^the calibration: every coefficient"):
        morvexcalc.Calibration.from_argument("0 0")


def test_calibrate_gives_the_tools_values(spectra_dir, tmp_path):
    path = spectrum(spectra_dir, MENDOCINO)
    result = morvexcalc.calibrate(path, sources=["K-40", "U-238", "Th-232"])
    assert result["coefficients"][1] == pytest.approx(0.3785, rel=0.002)
    tool = tool_json("calibrate", "--source", "K-40,U-238,Th-232", "--write",
                     str(tmp_path / "m.json"), str(path))
    for key in ("coefficients", "coefficient_sigmas", "degree", "gain_keV_per_ch", "gain_range_ch",
                "matched", "unmatched"):
        assert result[key] == tool[key], key
    # A record read in Python gives the same gain (its peaks are searched from the counts
    # alone where the record does not carry the file's line-width calibration).
    record = morvexcalc.read(path).spectra[0]
    from_record = morvexcalc.calibrate(record, sources=["K-40", "U-238", "Th-232"])
    assert from_record["coefficients"][1] == pytest.approx(result["coefficients"][1], rel=0.001)
    with pytest.raises(morvexcalc.LineLibraryError):
        morvexcalc.calibrate(path, sources=["Xx-999"])
    with pytest.raises(ValueError):
        morvexcalc.calibrate(path)


def walk(value, key=""):
    """Every (key, value) leaf of nested dicts and lists."""
    if isinstance(value, dict):
        for k, v in value.items():
            yield from walk(v, k)
    elif isinstance(value, list):
        for v in value:
            yield from walk(v, key)
    else:
        yield key, value


def test_what_is_not_known_is_nan_for_numbers_and_none_for_texts(spectra_dir):
    # Without a calibration the peaks have no energies and no hints; two lines fit a line
    # exactly, so there is no reduced chi-square: the tool's JSON has null and "" there.
    no_calibration = morvexcalc.identify(spectrum(spectra_dir, "Cs137LowResNoCalib.spe"))
    fitted = morvexcalc.calibrate(spectrum(spectra_dir, BA133), lines=[80.9979, 356.0129])
    assert len(fitted["matched"]) == 2
    leaves = list(walk(no_calibration)) + list(walk(fitted))
    assert all(value is not None or key == "nuclide" for key, value in leaves)
    assert "" not in [value for _, value in leaves]
    peaks = no_calibration["peaks"]
    assert peaks and all(math.isnan(p["energy_keV"]) and p["nuclide"] is None for p in peaks)
    assert math.isnan(fitted["reduced_chi2"])
    # The same rule as the peak list's rows.
    rows = morvexcalc.find_peaks(morvexcalc.read(spectrum(spectra_dir, "Cs137LowResNoCalib.spe"))
                                 .spectra[0], nuclides=True).rows
    assert np.isnan(rows["energy_keV"]).all() and set(rows["nuclide"]) == {None}


def test_identify_ranks_the_source_first_as_the_tool_does(spectra_dir):
    path = spectrum(spectra_dir, BA133)
    result = morvexcalc.identify(path)
    assert result["candidates"][0]["nuclide"] == "Ba-133"
    assert result["candidates"] == tool_json("identify", str(path))["candidates"]
    hinted = [p for p in result["peaks"] if p["nuclide"] == "Ba-133"]
    assert any(abs(p["energy_keV"] - 356.0) < 1 for p in hinted)


def test_identify_subtracts_a_background(tmp_path, spectra_dir):
    path = spectrum(spectra_dir, BA133)
    record = morvexcalc.read(path).spectra[0]
    # The foreground itself as background, measured twice as long: after scaling by the
    # live-time ratio every line comes out at zero (multiplets included: the background of a
    # joint region is shared as its area is), so nothing is left to identify.
    background = morvexcalc.SpectrumRecord(
        name="bg", counts=2 * record.counts, live_time_s=2 * record.live_time_s,
        real_time_s=record.real_time_s, energy_calibration=record.energy_calibration)
    result = morvexcalc.identify(record, background=background)
    assert result["background_live_time_ratio"] == 0.5
    for peak in result["peaks"]:
        assert abs(peak["net_area_counts"]) < 1e-6 * max(1.0, peak["net_area_sigma_counts"]), peak
    assert result["candidates"] == []
    short = morvexcalc.SpectrumRecord(
        name="bg", counts=np.ones(1000), live_time_s=10.0, real_time_s=10.0,
        energy_calibration=np.array([]))
    with pytest.raises(morvexcalc.BackgroundError):
        morvexcalc.identify(record, background=short)


def test_identify_takes_the_files_own_background_unless_told_not_to(spectra_dir):
    # A handheld export holds its background beside the measurement: subtracted by default, as
    # the tool does, and left alone with background=False.
    path = spectrum(spectra_dir, "handheld/24_spectrum_EG_3X_source_Cs-137.xml")
    subtracted = morvexcalc.identify(path)
    assert subtracted["background_live_time_ratio"] == pytest.approx(730 / 4333, rel=1e-3)
    assert subtracted["candidates"][0]["nuclide"] == "Cs-137"
    as_measured = morvexcalc.identify(path, background=False)
    assert "background_live_time_ratio" not in as_measured
    tool = tool_json("identify", "--no-background", str(path))
    assert [c["nuclide"] for c in as_measured["candidates"]] == [
        c["nuclide"] for c in tool["candidates"]
    ]
    # The same rows, their rates changed by the room's share.
    rates = {round(r["centroid_ch"], 3): r["rate_cps"] for r in subtracted["peaks"]}
    assert sorted(rates) == sorted(round(r["centroid_ch"], 3) for r in as_measured["peaks"])
    assert any(rates[round(r["centroid_ch"], 3)] != r["rate_cps"] for r in as_measured["peaks"])
