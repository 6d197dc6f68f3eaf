#!/usr/bin/env bash
# Command-level tests of morvex's energy subcommands and options: fit's refusals and statistics,
# --calibration, calibrate, identify and --background. Usage: energies_test.sh CASE.
# Environment: MORVEX (the binary), EXAMPLE (the bundled spectrum), MORVEXCALC_SPECTRA_DIR
# (measured spectra; cases that need them skip without, and fail when a file is missing).
set -uo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$work/stdout
err=$work/stderr
status=0

run() {
  "$MORVEX" "$@" >"$out" 2>"$err"
  status=$?
}
fail() {
  echo "FAIL: $*"
  echo "--- stdout"; head -60 "$out"
  echo "--- stderr"; head -40 "$err"
  exit 1
}
expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"; }
expect_out() { grep -Eq -- "$1" "$out" || fail "stdout lacks /$1/"; }
expect_err() { grep -Eq -- "$1" "$err" || fail "stderr lacks /$1/"; }
spectra() {
  [ -d "${MORVEXCALC_SPECTRA_DIR:-}" ] || { echo "SKIP: no spectra folder"; exit 77; }
  local f=$MORVEXCALC_SPECTRA_DIR/$1
  [ -f "$f" ] || fail "missing spectrum $f"
  echo "$f"
}

case_fit_refusals_and_statistics() {
  # Cannot be fitted: exit 1 with a message, never NaN coefficients.
  for args in "-p 5,1 -p 5,2" "-p 1,2 --degree 3" "-p 1,1 -p 2,2 -p 2,3 --degree 2"; do
    # shellcheck disable=SC2086
    run fit $args
    [ "$status" -eq 1 ] || fail "'fit $args': exit status $status, expected 1"
    expect_err 'cannot fit: degree [0-9]+ needs at least [0-9]+ distinct x values'
    grep -qi nan "$out" && fail "'fit $args' printed NaN"
  done
  printf '1,2\n2,inf\n' >"$work/inf.csv"
  run fit "$work/inf.csv"
  expect_status 1
  # Three points on a line with one off by 0.4: residuals -0.1333, -0.1333, +0.2667; reduced
  # chi-square 0.10667 on one degree of freedom; slope standard error 0.000231.
  run fit -p 1000,200.5 -p 3000,600.5 -p 2000,400.9 --format json
  expect_status 0
  expect_out '"degrees_of_freedom": 1'
  expect_out '"reduced_chi2": 0\.10666'
  expect_out '0\.26666'
  expect_out '"standard_error": 0\.000230940'
}

# The gain found from known lines (a1, keV per channel) must lie within 0.2 % of the reference,
# every strong line (the energies after the reference) within 0.5 keV of the fit and every
# matched line within 1 keV (HPGe).
expect_gain() {  # expect_gain REFERENCE STRONG...: checks the JSON in $out
  python3 - "$out" "$@" <<'PY' || fail "gain or residuals off (reference $1)"
import json, sys
entry = json.load(open(sys.argv[1]))["files"][0]
a1 = entry["coefficients"][1]
reference = float(sys.argv[2])
strong = [float(e) for e in sys.argv[3:]]
print("gain", a1, "reference", reference, "matched", len(entry["matched"]))
assert abs(a1 / reference - 1) < 0.002, a1
assert len(entry["matched"]) >= 5
assert all(abs(m["residual_keV"]) < 1.0 for m in entry["matched"]), entry["matched"]
for e in strong:
    near = [m for m in entry["matched"] if abs(m["energy_keV"] - e) < 1.0]
    assert near, f"strong line {e} keV not matched"
    assert abs(near[0]["residual_keV"]) < 0.5, near[0]
PY
}

case_calibrate_hpge_without_a_calibration() {
  local mendocino cnf n42
  mendocino=$(spectra Mendocino_07-10-13_Acq-10-10-13.Spe) || exit $?
  cnf=$(spectra 01122014152731-GT01122014182338-GA37.4963000N-GO122.4633000W.cnf) || exit $?
  n42=$(spectra ba133_source_640s_20100317.n42) || exit $?
  # The file's own calibration plays no part: it is replaced by one that says nothing.
  # (the file right after the list: a list option must not swallow it)
  run calibrate --source K-40,U-238,Th-232 "$mendocino" --calibration "0 1" --format json \
    --write "$work/mendocino.json"
  expect_status 0
  expect_gain 0.3785 238.632 351.932 583.187 609.312 911.204 1460.822 1764.494 2614.511
  # The written file is what --calibration reuses: 1460.8 keV comes out where K-40 lies.
  run peaks --calibration "$work/mendocino.json" "$mendocino" --format csv
  expect_status 0
  expect_out ',1460\.[5-9][0-9]*,|,1461\.[01][0-9]*,'
  # This detector is visibly non-linear (the file's own straight line puts 2614.5 keV at 2616.4):
  # a quadratic keeps every strong line within 0.5 keV.
  run calibrate --source Th-232,U-238,K-40 --degree 2 --calibration "0 1" --format json \
    --write "$work/cnf.json" "$cnf"
  expect_status 0
  expect_gain 0.7189929 238.632 351.932 583.187 609.312 911.204 1460.822 2614.511
  run calibrate --source Ba-133 --spectrum A1 --calibration "0 1" --format json \
    --write "$work/a1.json" "$n42"
  expect_status 0
  expect_gain 0.187422 80.998 276.399 302.851 356.013 383.849
  # The CsI spectrum (no calibration stored): its three sources' strong lines found without a
  # gain to start from, each within 2 % (a scintillator's tolerance). This detector's straight
  # line has an offset near -36 keV, so its gain (the mean slope over the calibrated range) is
  # near 0.647 keV/channel, and E / channel (0.596, 0.608, 0.633) is no gain. A quadratic
  # through the same three lines has a1 near 0.59, yet its mean slope stays within 0.5 %.
  local csi
  csi=$(spectra SGM102432.spe) || exit $?
  for degree in 1 2; do
    run calibrate --source Ba-133,Cs-137,K-40 --degree "$degree" "$csi" --format json \
      --write "$work/csi$degree.json"
    expect_status 0
    python3 - "$out" "$degree" <<'PY' || fail "CsI calibration, degree $degree"
import json, sys
entry = json.load(open(sys.argv[1]))["files"][0]
degree = int(sys.argv[2])
gain = entry["gain_keV_per_ch"]
print("degree", degree, "gain", gain, "a1", entry["coefficients"][1],
      [(m["energy_keV"], round(m["residual_keV"], 2)) for m in entry["matched"]])
assert entry["degree"] == degree
assert abs(gain / 0.6473 - 1) < 0.005, gain
lo, hi = entry["gain_range_ch"]
assert 560 < lo < 640 and 2250 < hi < 2370, (lo, hi)
if degree == 1:
    assert abs(gain / entry["coefficients"][1] - 1) < 1e-12, "a straight line's gain is its a1"
else:
    assert abs(entry["coefficients"][1] / gain - 1) > 0.05, "a quadratic's a1 is no gain"
for e in (356.0129, 661.657, 1460.822):
    near = [m for m in entry["matched"] if abs(m["energy_keV"] - e) < 5]
    assert near and abs(near[0]["residual_keV"]) < 0.02 * e, e
PY
  done
  # The written calibration puts the lines where they are: identify ranks a source first and
  # finds Ba-133 too.
  run identify --calibration "$work/csi1.json" "$csi" --format json
  expect_status 0
  python3 - "$out" <<'PY' || fail "CsI identification"
import json, sys
candidates = json.load(open(sys.argv[1]))["files"][0]["candidates"]
names = [c["nuclide"] for c in candidates]
print([(c["nuclide"], round(c["score"], 3)) for c in candidates[:4]])
assert names[0] in ("Cs-137", "Ba-133"), names
assert "Ba-133" in names[:3], names
PY
  # Unknown nuclides are a usage error naming what the library holds.
  run calibrate --source Xx-1 "$n42"
  expect_status 2
  expect_err "holds no nuclide or series 'Xx-1'.*Cs-137"
  run calibrate "$n42"
  expect_status 2
}

# identify ranks the measured source first (or, in a room background, a natural nuclide).
case_identify_real_spectra() {
  local mendocino n42 cs co
  mendocino=$(spectra Mendocino_07-10-13_Acq-10-10-13.Spe) || exit $?
  n42=$(spectra ba133_source_640s_20100317.n42) || exit $?
  cs=$(spectra Cs137LowResNoCalib.spe) || exit $?
  co=$(spectra Co60LowResNoCalib.spe) || exit $?
  first() {  # first NUCLIDE...: the first candidate of the JSON in $out is one of them
    python3 - "$out" "$@" <<'PY' || fail "first candidate is not one of: $*"
import json, sys
candidates = json.load(open(sys.argv[1]))["files"][0]["candidates"]
print([(c["nuclide"], round(c["score"], 3)) for c in candidates[:4]])
assert candidates and candidates[0]["nuclide"] in sys.argv[2:]
PY
  }
  run identify "$mendocino" --format json
  expect_status 0
  first K-40 U-238 Th-232
  run identify --spectrum B2 "$n42" --format json
  expect_status 0
  first Ba-133
  # The scintillators hold no calibration: calibrate first, then identify with it.
  # One line of Cs-137 shows (its X-rays lie below the detector's threshold at channel 20):
  # the gain through the origin that puts 661.7 keV on it.
  run identify --calibration "0 2.2808" "$cs" --format json
  expect_status 0
  first Cs-137
  run calibrate --source Co-60 --write "$work/co.json" "$co"
  expect_status 0
  run identify --calibration "$work/co.json" "$co" --format json
  expect_status 0
  first Co-60
  # Without a calibration there is nothing to identify by.
  run identify "$cs"
  expect_status 1
  expect_err 'no energy calibration: give --calibration, or find one with `morvex calibrate`'
  # The tool names its own option where the coefficients are wrong.
  run identify --calibration "0 0" "$cs"
  expect_status 1
  expect_err '--calibration: every coefficient is zero'
}

# A background of the room's K-40 line alone, measured four times as long: the foreground's K-40
# line comes out consistent with zero (no longer identified), the sources' lines stay.
case_background_subtraction() {
  awk -v live=14400 'BEGIN { print "# live_time_s: " live; print "# energy_calibration_keV: 0.5 0.2" }
    /^\$DATA:/ { data = 1; getline; next } /^\$/ { data = 0 }
    data { for (i = 1; i <= NF; i++) { ch = n++; print (ch >= 7200 && ch <= 7400) ? 4 * $i : 0 } }' \
    "$EXAMPLE" >"$work/room.txt"
  run identify "$EXAMPLE" --format json
  expect_status 0
  expect_out '"nuclide": "K-40"'
  run identify "$EXAMPLE" --background "$work/room.txt" --format json
  expect_status 0
  python3 - "$out" <<'PY' || fail "background subtraction"
import json, sys
entry = json.load(open(sys.argv[1]))["files"][0]
names = [c["nuclide"] for c in entry["candidates"]]
print(names, entry["notes"]["background_live_time_ratio"])
assert "K-40" not in names and {"Ba-133", "Cs-137", "Co-60"} <= set(names)
assert entry["notes"]["background_live_time_ratio"] == "0.25"
PY
  # The peak list itself: areas after the background and each line's nuclide.
  run peaks "$EXAMPLE" --background "$work/room.txt" --format json
  expect_status 0
  python3 - "$out" <<'PY' || fail "peaks --background"
import json, sys
rows = json.load(open(sys.argv[1]))["files"][0]["rows"]
def near(e):
    (row,) = [r for r in rows if abs(r["energy_keV"] - e) < 1]
    return row
k40 = near(1460.8)
assert abs(k40["net_area_counts"]) < 3 * k40["net_area_sigma_counts"] and not k40["nuclide"], k40
assert near(661.7)["nuclide"] == "Cs-137" and near(356.0)["nuclide"] == "Ba-133"
assert near(1332.5)["nuclide"] == "Co-60"
PY
  # Channels that cannot be matched (no calibration in the background, another length).
  printf '# live_time_s: 100\n1\n2\n3\n' >"$work/short.txt"
  run identify "$EXAMPLE" --background "$work/short.txt"
  expect_status 1
  expect_err 'cannot subtract the background.*cannot be matched'
  printf '1\n2\n3\n' >"$work/untimed.txt"
  run identify "$EXAMPLE" --background "$work/untimed.txt"
  expect_status 1
  expect_err 'no live time'
}

# An N42 file that holds its own background measurement: it is found and used without
# --background. Foreground and background hold the same line at channel 1000 on a flat 50
# counts; the background runs twice as long with twice the counts, so the line comes out at 0.
case_background_held_in_the_file() {
  python3 - "$work/with_background.n42" <<'PY'
import math, sys
def counts(scale):
    return " ".join(str(int(round(scale * (50 + 4000 * math.exp(-0.5 * ((ch - 1000) / 2.5) ** 2)))))
                    for ch in range(2048))
def measurement(mid, kind, live, scale):
    return f"""  <RadMeasurement id="{mid}">
    <MeasurementClassCode>{kind}</MeasurementClassCode>
    <RealTimeDuration>PT{live}S</RealTimeDuration>
    <Spectrum id="S{mid}" radDetectorInformationReference="Ge1" energyCalibrationReference="EC1">
      <LiveTimeDuration>PT{live}S</LiveTimeDuration>
      <ChannelData>{counts(scale)}</ChannelData>
    </Spectrum>
  </RadMeasurement>
"""
open(sys.argv[1], "w").write(f"""<?xml version="1.0" encoding="UTF-8"?>
<RadInstrumentData xmlns="http://physics.nist.gov/N42/2011/N42" n42DocUUID="x">
  <RadDetectorInformation id="Ge1"><RadDetectorCategoryCode>Gamma</RadDetectorCategoryCode></RadDetectorInformation>
  <EnergyCalibration id="EC1"><CoefficientValues>0 0.6617 0</CoefficientValues></EnergyCalibration>
{measurement("M1", "Foreground", 100, 1)}{measurement("M2", "Background", 200, 2)}</RadInstrumentData>
""")
PY
  run identify "$work/with_background.n42" --peaks --format json
  expect_status 0
  expect_out '"background": "the file.s own background'
  python3 - "$out" <<'PY' || fail "the file's own background"
import json, sys
entry = json.load(open(sys.argv[1]))["files"][0]
rows = [r for r in entry["rows"] if abs(r["centroid_ch"] - 1000) < 3]
print(rows)
assert len(rows) == 1
assert abs(rows[0]["net_area_counts"]) < 3 * rows[0]["net_area_sigma_counts"]
assert abs(rows[0]["net_area_counts"]) < 10
PY
}

# calibrate writes only what --write names: nothing into the current folder otherwise, and in a
# batch one file per input, also for two inputs of one name.
case_calibrate_writes_only_when_asked() {
  mkdir -p "$work/here" "$work/a" "$work/b" "$work/out"
  cp "$EXAMPLE" "$work/a/spectrum.Spe"
  cp "$EXAMPLE" "$work/b/spectrum.Spe"
  (cd "$work/here" && "$MORVEX" calibrate -q --source Ba-133,Cs-137,Co-60 "$work/a/spectrum.Spe" \
    >"$out" 2>"$err")
  status=$?
  expect_status 0
  [ -z "$(ls -A "$work/here")" ] || fail "calibrate wrote into the current folder: $(ls "$work/here")"
  grep -q 'calibration_file' "$out" && fail "a calibration file is named though none was written"
  run calibrate -q --source Ba-133,Cs-137,Co-60 --write "$work/out/cal.json" \
    "$work/a/spectrum.Spe" "$work/b/spectrum.Spe" --format json
  expect_status 0
  python3 - "$out" "$work/out" <<'PY' || fail "one calibration file per input"
import json, os, sys
files = [f["calibration_file"] for f in json.load(open(sys.argv[1]))["files"]]
print(files, sorted(os.listdir(sys.argv[2])))
assert len(set(files)) == 2 and all(os.path.isfile(f) for f in files)
assert sorted(os.listdir(sys.argv[2])) == ["cal-spectrum-2.json", "cal-spectrum.json"]
for f in files:
    assert json.load(open(f))["coefficients"][1] > 0.19
PY
}

# A calibration that the spectrum contradicts is refused, exit 1, with the candidates and why;
# the gain is given both as the fitted slope and through the origin.
case_calibrate_refuses_to_guess() {
  local eu csi
  # Two peaks that Eu-152's lines fit at several gains, each of which puts one of its strong
  # lines where the spectrum shows none.
  eu=$(spectra handheld/76_spectrum_EG_3_source_Eu-152.xml) || exit $?
  run calibrate --source Eu-152 "$eu"
  expect_status 1
  expect_err 'no calibration passes the checks; best candidates: gain [0-9.]+ keV/ch.*where the spectrum shows no line'
  csi=$(spectra SGM102432.spe) || exit $?
  run calibrate --source Ba-133,Cs-137,K-40 "$csi"
  expect_status 0
  expect_out '# gain_keV_per_ch: 0\.64[0-9]*  \(slope of the fitted line'
  expect_out '# gain_through_origin_keV_per_ch: 0\.6[0-9]*'
}

# A handheld export: one time per spectrum, taken for live and real time; its embedded background
# subtracted when it can be scaled (turned off by --no-background), and a warning, never the
# file's failure, when it cannot.
case_handheld_times_and_embedded_background() {
  local cs
  cs=$(spectra handheld/24_spectrum_EG_3X_source_Cs-137.xml) || exit $?
  run identify "$cs" --peaks --format json
  expect_status 0
  python3 - "$out" <<'PY' || fail "handheld identify"
import json, sys
entry = json.load(open(sys.argv[1]))["files"][0]
print(entry["notes"].get("background"), entry["candidates"][0]["nuclide"])
assert entry["notes"]["background"].startswith("the file's own background")
assert entry["candidates"][0]["nuclide"] == "Cs-137"
assert all(r["rate_cps"] is not None for r in entry["rows"])
PY
  run identify "$cs" --no-background --format json
  expect_status 0
  grep -q '"background"' "$out" && fail "--no-background still subtracted"
  # The embedded background of 3 channels matches no channel of the spectrum's 5 (neither has a
  # calibration): a warning.
  python3 - "$work/odd.xml" <<'PY'
import sys
def spectrum(element, counts, time):
    points = "".join(f"<DataPoint>{c}</DataPoint>" for c in counts)
    return (f"<{element}><NumberOfChannels>{len(counts)}</NumberOfChannels>"
            f"<MeasurementTime>{time}</MeasurementTime><Spectrum>{points}</Spectrum></{element}>")
counts = [50] * 40 + [50 + int(2000 * 2.718 ** (-0.5 * ((i - 20) / 2.0) ** 2)) for i in range(41)] + [50] * 47
open(sys.argv[1], "w").write(
    "<ResultDataFile><ResultDataList><ResultData>" + spectrum("EnergySpectrum", counts, 600) +
    spectrum("BackgroundEnergySpectrum", [1, 2, 3], 3600) + "</ResultData></ResultDataList></ResultDataFile>")
PY
  run identify "$work/odd.xml" --calibration "0 10" --format json
  expect_status 0
  expect_err 'warning: .*not subtracting the file.s own background.*cannot be matched'
}

# efficiency and activity on the handheld check sources: the curve written and drawn, the Cs-137
# source's activity at its certificate's date from a curve of all four sources, a nuclide with
# no line in the curve's range reported with no activity, and the refusals.
case_efficiency_and_activity() {
  local ba co eu cs
  ba=$(spectra handheld/67_spectrum_EG_3_source_Ba-133.xml)
  co=$(spectra handheld/74_spectrum_EG_3X_source_Co-57.xml)
  eu=$(spectra handheld/76_spectrum_EG_3_source_Eu-152.xml)
  cs=$(spectra handheld/24_spectrum_EG_3X_source_Cs-137.xml)
  cat >"$work/sources.csv" <<CSV
file,nuclide,activity_bq,reference_date,measured,activity_uncertainty_percent
$ba,Ba-133,82360,2017-12-30,2022-05-12,3
$co,Co-57,495200,2017-12-30,2022-05-12,3
$eu,Eu-152,441800,2017-12-30,2022-05-12,3
$cs,Cs-137,858900,2015-07-01,,3
CSV
  run efficiency --sources "$work/sources.csv" -o "$work/eff.json" --plot "$work/eff.svg"
  expect_status 0
  expect_out '^# degree: [0-5]$'
  expect_out '^# validity_keV: '
  expect_out 'Ba-133 .* flagged +yes$'
  grep -q '"format": "morvex-efficiency"' "$work/eff.json" || fail "efficiency file"
  grep -q '<svg' "$work/eff.svg" || fail "efficiency plot"
  run activity "$cs" --efficiency "$work/eff.json" --nuclides Cs-137,Co-60,I-131,Ba-133,Co-57 \
    --date 2015-07-01 --format json
  expect_status 0
  # Co-60 has no line in the curve's range; I-131's 637 keV line lies under the Cs-137 peak (which
  # identification gives Cs-137), Ba-133's and Co-57's under the backscatter and Compton
  # continuum: limits, and no activity.
  python3 - "$out" <<'PY' || fail "Cs-137 at its certificate, the absent nuclides' limits"
import json, sys
nuclides = {n["nuclide"]: n for n in json.load(open(sys.argv[1]))["files"][0]["nuclides"]}
co, cs = nuclides["Co-60"], nuclides["Cs-137"]
assert not co["detected"] and co["activity_bq"] is None and co["lines"] == [], co
assert cs["detected"] and abs(cs["activity_at_date_bq"] / 858900 - 1) < 0.1, cs
for name in ("I-131", "Ba-133", "Co-57"):
    n = nuclides[name]
    assert not n["detected"] and n["activity_bq"] is None, n
    assert n["detection_limit_bq"] > n["decision_threshold_bq"] > 0, n
    assert n["detection_limit_at_date_bq"] > n["detection_limit_bq"], n
PY
  run activity "$cs" --efficiency "$work/eff.json" --date 2015-02-30
  expect_status 2
  expect_err 'not a date'
  run activity "$cs" --efficiency "$work/eff.json" --nuclides Xx-1
  expect_status 2
  run activity "$cs" --efficiency "$work/sources.csv"
  expect_status 2
  expect_err 'efficiency file'
  printf 'file,nuclide,activity_bq\nx,Cs-137,1\n' >"$work/bad.csv"
  run efficiency --sources "$work/bad.csv"
  expect_status 1
  expect_err "no column 'reference_date'"
}

"case_$1"
