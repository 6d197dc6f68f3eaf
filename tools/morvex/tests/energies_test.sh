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

"case_$1"
