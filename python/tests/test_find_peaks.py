"""morvexcalc.find_peaks(): the peak list of the analysis layer, the same as morvex peaks."""

import json
import math
import os
import pathlib
import subprocess

import numpy as np
import pytest

import morvexcalc

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "example_spectrum.Spe"
SPECTRA = pathlib.Path(os.environ.get("MORVEXCALC_SPECTRA_DIR", ROOT.parent / "shared" / "spectra"))


@pytest.fixture(scope="module")
def example():
    return morvexcalc.read(str(EXAMPLE)).spectra[0]


def test_rows_equal_the_tools_json(example):
    tool = os.environ.get("MORVEXCALC_TOOL")
    if not tool:
        pytest.skip("the morvex tool is not part of this build (MORVEXCALC_TOOL unset)")
    out = subprocess.run([tool, "peaks", str(EXAMPLE), "--format", "json"], check=True,
                         capture_output=True, text=True).stdout
    document = json.loads(out)["files"][0]
    peaks = morvexcalc.find_peaks(example)
    assert len(peaks.rows) == len(document["rows"]) == 9
    for row, expected in zip(peaks.rows, document["rows"]):
        # The tool adds each line's nuclide hint; Python has it from morvexcalc.identify().
        hint = expected.pop("nuclide")
        assert hint is None or isinstance(hint, str)
        assert set(peaks.rows.dtype.names) == set(expected)
        for name, value in expected.items():
            got = row[name]
            got = got if isinstance(got, str) or got is None else got.item()
            if value is None:
                # Text that is not there is None (fit_note of a fitted row), a number NaN.
                assert got is None or math.isnan(got), name
            else:
                assert got == value, name
    assert len(peaks.rejected) == len(document["rejected"])
    for row, expected in zip(peaks.rejected, document["rejected"]):
        assert row["reasons"] == expected["reasons"]
        assert (row["merged_into_peak"] or None) == expected["merged_into_peak"]
    for name in ("rebin", "filter", "fwhm_from", "detector_fwhm_ch"):
        assert peaks.settings[name] == document["notes"][name]


def test_a_record_gives_rates_and_energies_bare_counts_do_not(example):
    from_record = morvexcalc.find_peaks(example)
    bare = morvexcalc.find_peaks(example.counts)
    np.testing.assert_array_equal(from_record.rows["centroid_ch"], bare.rows["centroid_ch"])
    assert np.all(from_record.rows["rate_cps"] > 0)
    # A rate is the area to use per live second: the fitted area where the row says "fit".
    def used_area(rows):
        assert set(rows["values_from"]) <= {"fit", "summed"}
        return np.where(rows["values_from"] == "fit", rows["fit_area_counts"],
                        rows["net_area_counts"])

    assert np.all(from_record.rows["values_from"] == "fit")
    np.testing.assert_allclose(from_record.rows["rate_cps"],
                               used_area(from_record.rows) / example.live_time_s)
    assert np.all(np.isnan(bare.rows["rate_cps"])) and np.all(np.isnan(bare.rows["energy_keV"]))
    given = morvexcalc.find_peaks(example.counts, live_time_s=100.0, calibration=[0.5, 0.2])
    np.testing.assert_allclose(given.rows["energy_keV"], from_record.rows["energy_keV"])
    np.testing.assert_allclose(given.rows["rate_cps"], used_area(given.rows) / 100.0)
    summed = morvexcalc.find_peaks(example, fit=False)
    np.testing.assert_allclose(summed.rows["rate_cps"],
                               summed.rows["net_area_counts"] / example.live_time_s)


def test_one_row_per_line_and_merged_entries_point_at_their_row(example):
    peaks = morvexcalc.find_peaks(example)
    assert np.all(np.diff(peaks.rows["centroid_ch"]) > 0.5 * peaks.rows["fwhm_ch"][1:])
    merged = peaks.rejected[peaks.rejected["reasons"] == "merged"]
    assert len(merged) > 0
    for entry in merged:
        row = peaks.rows[entry["merged_into_peak"] - 1]
        # Closer than half the larger width: the row's, or the entry's own.
        larger = max(row["fwhm_ch"], entry["fwhm_ch"])
        assert abs(row["centroid_ch"] - entry["centroid_ch"]) < 0.5 * larger
        assert row["entries"] >= 2
    # The library's own table is there unchanged, pairs and all.
    assert len(peaks.library_table) > len(peaks.rows)
    assert peaks.library_table.dtype == morvexcalc.PEAK_TABLE_DTYPE


def test_rows_as_a_dataframe(example):
    pytest.importorskip("pandas", reason="pandas is not installed (Debian: python3-pandas)")
    peaks = morvexcalc.find_peaks(example)
    frame = peaks.to_dataframe()
    assert list(frame.columns) == list(peaks.rows.dtype.names)
    np.testing.assert_array_equal(frame["net_area_counts"], peaks.rows["net_area_counts"])


def test_range_and_options(example):
    peaks = morvexcalc.find_peaks(example, first_ch=3000, last_ch=7000)
    assert np.all((peaks.rows["centroid_ch"] >= 3000) & (peaks.rows["centroid_ch"] <= 7000))
    assert len(peaks.rows) == 3
    summed = morvexcalc.find_peaks(example, rebin=4)
    assert summed.settings["rebin"] == 4
    # Channels stay the input's own: the same line at about the same channel.
    assert np.min(np.abs(summed.rows["centroid_ch"] - 3305.8)) < 2.0
    flat = morvexcalc.find_peaks(np.full(2048, 100.0))
    assert len(flat.rows) == 0 and "no line found" in flat.nothing_found


@pytest.mark.parametrize("arguments, error", [
    ({"first_ch": 500, "last_ch": 100}, ValueError),
    ({"offset": 99999}, ValueError),
    ({"filter": 6}, ValueError),
    ({"fwhm_ch": -1.0}, ValueError),
    ({"first_ch": 1.5}, TypeError),
])
def test_bad_arguments_raise(example, arguments, error):
    with pytest.raises(error):
        morvexcalc.find_peaks(example, **arguments)


# (keyword arguments, the tool's options for the same values or None, the start of the message)
OPTION_CASES = [
    ({"factor": math.nan}, ["--factor", "nan"], "factor=nan: must be a finite number"),
    ({"factor": -5}, ["--factor", "-5"], "factor=-5: must be a finite number"),
    ({"last_ch": 2**63}, ["--last", str(2**63)], f"last_ch={2**63}: must be a whole number"),
    ({"fwhm_ch": 0}, ["--fwhm", "0"], "fwhm_ch=0: must be a finite number"),
    ({"detection_sigma": -1}, ["--detection-sigma", "-1"], "detection_sigma=-1: must be"),
    ({"first_ch": 10, "last_ch": 5}, ["--first", "10", "--last", "5"],
     "first_ch=10: must be below the last channel (5)"),
    ({"filter": 6}, ["--filter", "6"], "filter=6: must be a whole number from 0 to 5"),
    ({"live_time_s": -1}, None, "live_time_s=-1: must be a finite number of seconds above 0"),
    ({"calibration": [0, math.nan]}, None, "calibration=[0 nan]: must be 2 to 8 finite"),
]


@pytest.mark.parametrize("options, flags, message", OPTION_CASES)
def test_options_follow_the_tools_rules_in_its_words(example, options, flags, message):
    with pytest.raises(ValueError) as raised:
        morvexcalc.find_peaks(example, **options)
    text = str(raised.value)
    assert text.startswith(message), text
    tool = os.environ.get("MORVEXCALC_TOOL")
    if flags and tool:  # the same requirement, word for word, as the tool states it
        done = subprocess.run([tool, "peaks", *flags, str(EXAMPLE)], capture_output=True,
                              text=True)
        assert done.returncode != 0
        assert text.split(": must be ", 1)[1] in done.stderr, done.stderr
    if flags:  # and a batch refuses it at once, before any file is read
        import morvexcalc.dask as mdask

        pytest.importorskip("dask")
        with pytest.raises(ValueError, match="must be"):
            mdask.peak_frame([str(EXAMPLE)], **{k: v for k, v in options.items()})


def test_any_calibration_the_package_hands_out_is_taken(example, tmp_path):
    coefficients = [0.25, 0.5]
    expected = morvexcalc.find_peaks(example.counts, calibration=coefficients).rows
    assert np.isfinite(expected["energy_keV"]).all()
    saved = tmp_path / "c.calibration.json"
    saved.write_text(json.dumps({"coefficients": coefficients}))
    for given in (morvexcalc.Calibration(coefficients), {"coefficients": coefficients,
                                                         "coefficient_sigmas": [0.1, 0.01]},
                  "0.25 0.5", saved, np.array(coefficients)):
        rows = morvexcalc.find_peaks(example.counts, calibration=given).rows
        assert morvexcalc.to_dataframe(rows).equals(morvexcalc.to_dataframe(expected)), given
    # A fitted spectrum (no live time) is a spectrum too: its channels and calibration.
    fitted = example.fit_to_library()
    listed = morvexcalc.find_peaks(fitted)
    assert len(listed.rows) and np.isnan(listed.rows["rate_cps"]).all()


def test_counts_must_be_one_dimensional_finite_numbers():
    with pytest.raises(TypeError):
        morvexcalc.find_peaks(np.zeros((2, 10)))
    with pytest.raises(ValueError):
        morvexcalc.find_peaks(np.array([1.0, np.nan, 3.0]))
    with pytest.raises(TypeError):
        morvexcalc.find_peaks(["a", "b"])


def test_scintillator_line_at_default_settings():
    if not SPECTRA.is_dir():
        pytest.skip(f"no spectra folder at {SPECTRA}")
    path = SPECTRA / "Cs137LowResNoCalib.spe"
    assert path.exists(), f"missing from the spectra folder: {path}"
    peaks = morvexcalc.find_peaks(morvexcalc.read(str(path)).spectra[0])
    assert peaks.settings["rebin"] > 1
    near = peaks.rows[np.abs(peaks.rows["centroid_ch"] - 284) < 6]
    assert len(near) == 1 and 15 < near["fwhm_ch"][0] < 30
