#!/usr/bin/env bash
# Command-level tests of morvex: each case runs the binary and checks its exit status, its
# standard output and its standard error. Usage: cli_test.sh CASE (ctest runs every case).
# Environment: MORVEX (the binary), EXAMPLE (the bundled spectrum), FIXTURES (reader
# fixtures), MORVEXCALC_SPECTRA_DIR (measured spectra; cases that need them skip without).
set -uo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$work/stdout
err=$work/stderr
status=0

run() {  # run ARGS...: runs morvex, keeps stdout, stderr and the exit status
  "$MORVEX" "$@" >"$out" 2>"$err"
  status=$?
}
fail() {
  echo "FAIL: $*"
  echo "--- stdout"; head -40 "$out"
  echo "--- stderr"; head -40 "$err"
  exit 1
}
expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"; }
expect_out() { grep -Eq -- "$1" "$out" || fail "stdout lacks /$1/"; }
expect_err() { grep -Eq -- "$1" "$err" || fail "stderr lacks /$1/"; }
expect_no_err() { ! grep -Eq -- "$1" "$err" || fail "stderr has /$1/"; }
skip_without_spectra() {
  [ -d "${MORVEXCALC_SPECTRA_DIR:-}" ] || { echo "SKIP: no spectra folder"; exit 77; }
}

case_peaks_example() {
  run peaks "$EXAMPLE"
  expect_status 0
  # Known lines of the bundled source mix, in keV, found in the aligned table.
  for line in '80\.9[0-9]' '661\.6[0-9]' '1332\.[56][0-9]' '1461\.0[0-9]'; do
    expect_out "^ +[0-9]+ +[0-9.]+ +$line "
  done
  expect_out '^peak +centroid_ch +energy_keV +fwhm_ch +fwhm_keV +net_area_counts'
  expect_out '^# energy_calibration_keV: 0.5 0.2'
}

case_peaks_json_and_csv() {
  run peaks "$EXAMPLE" --format json
  expect_status 0
  expect_out '"energy_keV": 661\.6'
  expect_out '"succeeded": 1'
  run peaks "$EXAMPLE" --format csv
  expect_status 0
  head -1 "$out" | grep -qx 'file,peak,centroid_ch,energy_keV,fwhm_ch,fwhm_keV,net_area_counts,net_area_sigma_counts,background_counts,left_ch,right_ch' ||
    fail "csv header"
  run peaks "$EXAMPLE" --format tsv
  head -1 "$out" | grep -q $'^file\tpeak\tcentroid_ch' || fail "tsv header"
}

case_batch_order_and_summary() {
  : >"$work/empty.spe"
  mkdir "$work/folder"
  printf '$DATA:\n0 3\n1\n2\n' >"$work/short.Spe"
  cp "$EXAMPLE" "$work/a.Spe"
  cp "$EXAMPLE" "$work/b.Spe"
  run peaks --format csv -j 3 "$work/a.Spe" "$work/empty.spe" "$work/folder" "$work/short.Spe" \
    "$work/b.Spe" "$work/missing.spe"
  expect_status 1
  expect_err "empty.spe: file is empty"
  expect_err "folder: is a directory"
  expect_err "short.Spe: line 2: \\\$DATA declares 4 channels"
  expect_err "missing.spe: cannot read"
  expect_err '^morvex: 2 succeeded, 4 failed$'
  # Results in input order: every a.Spe row before the first b.Spe row.
  local last_a first_b
  last_a=$(grep -n '/a.Spe,' "$out" | tail -1 | cut -d: -f1)
  first_b=$(grep -n '/b.Spe,' "$out" | head -1 | cut -d: -f1)
  [ -n "$last_a" ] && [ -n "$first_b" ] && [ "$last_a" -lt "$first_b" ] || fail "input order"
  # Piped output: no progress bar.
  expect_no_err '\[#'
  run peaks --quiet "$work/a.Spe" "$work/b.Spe"
  expect_status 0
  expect_no_err 'succeeded'
  # Workers share nothing: any number of them gives the same bytes as one.
  "$MORVEX" smooth --type 2 --width 5 --format csv -o "$work/c.csv" "$work/a.Spe" 2>/dev/null
  local mix=("$work/a.Spe" "$work/c.csv" "$work/c.csv" "$work/a.Spe" "$work/c.csv" "$work/b.Spe")
  "$MORVEX" peaks -j 1 --format csv "${mix[@]}" >"$work/one.csv" 2>/dev/null
  "$MORVEX" peaks -j 4 --format csv "${mix[@]}" >"$work/four.csv" 2>/dev/null
  cmp -s "$work/one.csv" "$work/four.csv" || fail "-j 4 differs from -j 1"
  [ "$(grep -c '/c.csv,' "$work/one.csv")" -gt 0 ] || fail "no peaks in the smoothed input"
  # On a terminal (script(1) gives one) the bar shows, and --quiet hides it.
  if command -v script >/dev/null; then
    script -qc "'$MORVEX' peaks '$work/a.Spe' '$work/b.Spe'" /dev/null >"$out" 2>&1
    grep -q '\[#' "$out" || fail "no progress bar on a terminal"
    script -qc "'$MORVEX' peaks --quiet '$work/a.Spe' '$work/b.Spe'" /dev/null >"$out" 2>&1
    ! grep -q '\[#' "$out" || fail "progress bar despite --quiet"
  fi
}

case_bad_usage() {
  for args in "peaks" "bogus" "peaks --filter 9 $EXAMPLE" "roi $EXAMPLE" \
    "roi --channel 3 $EXAMPLE" "smooth --type 0 --width 6 $EXAMPLE" "fit" \
    "peaks --plot out.gif $EXAMPLE" "peaks --first 500 --last 100 $EXAMPLE"; do
    # shellcheck disable=SC2086
    run $args
    [ "$status" -eq 2 ] || fail "'$args': exit status $status, expected 2"
  done
  run peaks --help
  expect_status 0
  expect_out 'Default 0 = automatic'
}

case_long_and_float_spectra() {
  # 16384 channels: summed in pairs by default, with a warning; --offset picks a window.
  awk 'BEGIN { print "channel,counts"; for (i = 0; i < 16384; i++) print i "," (i % 7) }' \
    >"$work/long.csv"
  run info "$work/long.csv"
  expect_status 0
  expect_out '16384'
  run roi --channel 100 "$work/long.csv"
  expect_status 0
  expect_err 'summed 2 channels into each of 8192'
  run roi --channel 100 --offset 8192 "$work/long.csv"
  expect_status 0
  expect_no_err 'summed'
  run roi --channel 100 --offset 4096 --rebin 1 "$work/long.csv"
  expect_err 'input channels 12288..16383 lie past library channel 8191'
  printf '1.5\n2\n3.25\n' >"$work/float.txt"
  run centroid --channel 2 "$work/float.txt"
  expect_status 0
  expect_err '2 channels held non-integer counts'
}

case_smooth_round_trip() {
  run smooth --type 1 --width 7 -o "$work/smoothed.csv" --format csv "$EXAMPLE"
  expect_status 0
  head -8 "$work/smoothed.csv" | grep -q '^# energy_calibration_keV: 0.5 0.2' || fail "notes"
  grep -q '^channel,counts$' "$work/smoothed.csv" || fail "header"
  [ "$(grep -c '^[0-9]' "$work/smoothed.csv")" -eq 8192 ] || fail "8192 rows"
  run info "$work/smoothed.csv"
  expect_status 0
  expect_out 'text'
  expect_out ' 8192 .* 0\.5 0\.2 '
  run peaks "$work/smoothed.csv"
  expect_status 0
  expect_out '661\.[0-9]'
}

case_roi_centroid_derivative() {
  run roi --energy 661.66 "$EXAMPLE" --format csv
  expect_status 0
  expect_out '^[^,]+,330[0-9],661\.'
  run roi --energy 5000 "$EXAMPLE"
  expect_status 1
  expect_err 'outside the calibrated channels'
  run centroid --channel 3306 "$EXAMPLE"
  expect_status 0
  for estimator in derivative_zero_crossing centre_of_gravity gaussian_3_point parabolic_3_point; do
    expect_out "^$estimator +[0-3] +330[56]\.[0-9]+ +661\.[0-9]+"
  done
  run derivative "$EXAMPLE" --format csv
  expect_status 0
  expect_out ',330[0-9],661\.'
}

case_fit_calibration() {
  # Two lines at channels 1000 and 3000 of a 0.5 + 0.2 keV/channel spectrum.
  run fit -p 1000,200.5 -p 3000,600.5 --degree 1 --format csv
  expect_status 0
  expect_out '^c0,0,0\.5'
  expect_out '^c1,1,0\.2'
  printf '# x y\nx,y\n0,10\n1,100\n2,1000\n' >"$work/decay.csv"
  run fit --log "$work/decay.csv" --format csv
  expect_status 0
  expect_out '^intercept,0,1$'
  expect_out '^slope,1,1$'
  printf '0,1\n1,two\n' >"$work/bad.csv"
  run fit "$work/bad.csv"
  expect_status 1
  expect_err 'bad.csv: line 2: expected two numbers'
}

case_plot_svg_and_png() {
  run peaks "$EXAMPLE" --plot "$work/peaks.svg" --quiet
  expect_status 0
  grep -q '<svg' "$work/peaks.svg" || fail "no svg written"
  run roi --channel 3306 "$EXAMPLE" --plot "$work/roi.png"
  expect_status 0
  [ "$(head -c 4 "$work/roi.png" | od -An -tx1 | tr -d ' ')" = "89504e47" ] || fail "not a PNG"
  cp "$EXAMPLE" "$work/one.Spe"
  cp "$EXAMPLE" "$work/two.Spe"
  run peaks "$work/one.Spe" "$work/two.Spe" --plot "$work/batch.png" --quiet
  expect_status 0
  [ -s "$work/batch-one.png" ] && [ -s "$work/batch-two.png" ] || fail "one plot per input"
}

case_real_spectra() {
  skip_without_spectra
  local d=$MORVEXCALC_SPECTRA_DIR
  run info "$d/ba133_source_640s_20100317.n42"
  expect_status 0
  for detector in A1 A2 A3 A4 B1 B2 B3 B4; do expect_out "^ +[0-7] +$detector +16384 "; done
  run peaks "$d/ba133_source_640s_20100317.n42" --spectrum B2 --format json
  expect_status 0
  expect_err 'summed 2 channels'
  expect_out '"spectrum": "B2"'
  expect_out '"energy_keV": 35[56]\.[0-9]'
  run peaks "$d/ba133_source_640s_20100317.n42" --spectrum C9
  expect_status 1
  expect_err "no spectrum 'C9'; the file holds 0 'A1', 1 'A2'"
  run peaks "$d/Mendocino_07-10-13_Acq-10-10-13.Spe" --format csv
  expect_status 0
  expect_out ',1460\.[0-9]+,'  # K-40
}

"case_$1"
