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
  for line in '(80\.9[0-9]|81\.0[0-9])' '276\.[34][0-9]' '302\.[89][0-9]' '356\.0[0-9]' \
    '383\.[89][0-9]' '661\.6[0-9]' '1173\.2[0-9]' '1332\.[56][0-9]' '1461\.0[0-9]'; do
    expect_out "^ +[0-9]+ +[0-9.]+ +$line "
  done
  # One row per line: nine lines, nine rows (the library's table has a pair at 661 keV).
  [ "$(grep -cE '^ +[0-9]+ +[0-9.]+ +[0-9.]+ ' "$out")" -eq 9 ] || fail "nine rows"
  expect_out '^peak +centroid_ch +energy_keV +fwhm_ch +fwhm_keV +net_area_counts'
  expect_out '^# energy_calibration_keV: 0.5 0.2'
  # --raw: the library's table exactly as before, the pair included.
  run peaks "$EXAMPLE" --raw --format csv
  expect_status 0
  head -1 "$out" | grep -qx 'file,peak,centroid_ch,energy_keV,fwhm_ch,fwhm_keV,net_area_counts,net_area_sigma_counts,background_counts,left_ch,right_ch' ||
    fail "raw csv header"
  expect_out ',661\.655[0-9]*,'
  expect_out ',661\.636[0-9]*,'
  run peaks "$EXAMPLE" --show-rejected
  expect_status 0
  expect_out '^# rejected: [1-9]'
  expect_out ' merged +[0-9]+$'
}

case_peaks_json_and_csv() {
  run peaks "$EXAMPLE" --format json
  expect_status 0
  expect_out '"energy_keV": 661\.6'
  expect_out '"succeeded": 1'
  run peaks "$EXAMPLE" --format csv
  expect_status 0
  head -1 "$out" | grep -qx 'file,peak,centroid_ch,energy_keV,fwhm_ch,fwhm_keV,net_area_counts,net_area_sigma_counts,significance,gauss_area_counts,background_counts,rate_cps,rate_sigma_cps,live_time_s,left_ch,right_ch,library_ch,entries,multiplet,fwhm_from,origin,fit_centroid_ch,fit_centroid_sigma_ch,fit_energy_keV,fit_fwhm_ch,fit_fwhm_sigma_ch,fit_fwhm_keV,fit_area_counts,fit_area_sigma_counts,fit_chi2_reduced,fit_region_left_ch,fit_region_right_ch,fit_note,values_from,nuclide' ||
    fail "csv header"
  expect_out ',3600,'  # every row carries the live time
  # --no-fit: the summed list alone, its columns as they were.
  run peaks "$EXAMPLE" --format csv --no-fit
  expect_status 0
  head -1 "$out" | grep -qx 'file,peak,centroid_ch,energy_keV,fwhm_ch,fwhm_keV,net_area_counts,net_area_sigma_counts,significance,gauss_area_counts,background_counts,rate_cps,rate_sigma_cps,live_time_s,left_ch,right_ch,library_ch,entries,multiplet,fwhm_from,nuclide' ||
    fail "csv header without the fit"
  # JSON for scripts: numbers as numbers, the calibration as a list, rejected entries beside
  # the rows; a spectrum without lines is there with an empty list, and says why on stderr.
  awk 'BEGIN { for (i = 0; i < 2048; i++) print 100 }' >"$work/flat.txt"
  run peaks "$EXAMPLE" "$work/flat.txt" --format json
  expect_status 0
  expect_err 'flat.txt: no line found: searched .*Try --fwhm'
  python3 - "$out" <<'PY' || fail "json shape"
import json, sys
doc = json.load(open(sys.argv[1]))
example, flat = doc["files"]
notes = example["notes"]
assert notes["live_time_s"] == 3600 and notes["real_time_s"] == 3612, notes
assert notes["energy_calibration_keV"][:2] == [0.5, 0.2], notes
assert isinstance(notes["rebin"], (int, float)) and notes["fwhm_from"] == "measured", notes
assert len(example["rows"]) == 9 and isinstance(example["rows"][0]["centroid_ch"], float)
# Every line of the example is fitted: a fitted area within 10 % of the summed one, a sigma.
for r in example["rows"]:
    assert r["origin"] == "scan" and not r["fit_note"], r
    assert abs(r["fit_area_counts"] / r["net_area_counts"] - 1) < 0.1, r
    assert 0 < r["fit_area_sigma_counts"] < r["fit_area_counts"], r
    # A good fit gives the rate: the fitted area per live second, and says so.
    assert r["values_from"] == "fit", r
    assert abs(r["rate_cps"] * 3600 / r["fit_area_counts"] - 1) < 1e-4, r
assert all(r["reasons"] for r in example["rejected"])
assert flat["ok"] and flat["rows"] == [] and "rejected" in flat, flat
assert doc["succeeded"] == 2 and doc["failed"] == 0
PY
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

case_batch_streams_in_order() {
  # A batch prints what single runs print, in input order, whichever worker finishes first:
  # inputs of different sizes and failures interleaved, more inputs than the window of results
  # held in flight (64 per worker), on the pool (-j 2, -j 4) and on the calling thread (-j 1).
  cp "$EXAMPLE" "$work/a.Spe"
  "$MORVEX" smooth --type 2 --width 5 --format csv -o "$work/s.csv" "$work/a.Spe" 2>/dev/null
  printf '$DATA:\n0 3\n1\n2\n' >"$work/short.Spe"
  printf '5\n9\n40\n9\n5\n' >"$work/tiny.txt"
  local distinct=("$work/a.Spe" "$work/s.csv" "$work/short.Spe" "$work/tiny.txt") single k
  # What each input gives alone: its CSV rows, and its table when it succeeds.
  for k in 0 1 2 3; do
    "$MORVEX" peaks --format csv "${distinct[$k]}" 2>/dev/null | tail -n +2 >"$work/alone$k.csv"
    "$MORVEX" peaks "${distinct[$k]}" >"$work/alone$k.txt" 2>/dev/null || rm "$work/alone$k.txt"
  done
  local inputs=() order=() n
  for n in $(seq 1 300); do
    case $((n % 5)) in
      0) k=2 ;;
      1 | 3) k=0 ;;
      2) k=1 ;;
      4) k=3 ;;
    esac
    inputs+=("${distinct[$k]}")
    order+=("$k")
  done
  local expected_table=$work/expected.txt expected_csv=$work/expected.csv first=1
  : >"$expected_table"
  "$MORVEX" peaks --format csv "$work/a.Spe" 2>/dev/null | head -1 >"$expected_csv"
  for k in "${order[@]}"; do
    cat "$work/alone$k.csv" >>"$expected_csv"
    if [ -f "$work/alone$k.txt" ]; then
      [ "$first" -eq 1 ] || echo >>"$expected_table"
      first=0
      { echo "== ${distinct[$k]}"; cat "$work/alone$k.txt"; } >>"$expected_table"
    fi
  done
  local jobs
  for jobs in 1 2 4; do
    run peaks -j "$jobs" --format csv "${inputs[@]}"
    expect_status 1
    cmp -s "$out" "$expected_csv" || fail "-j $jobs csv: not the single runs in order"
    expect_err '^morvex: 240 succeeded, 60 failed$'
    [ "$(grep -c 'short.Spe: line 2' "$err")" -eq 60 ] || fail "-j $jobs: one error per failure"
    run peaks -j "$jobs" "${inputs[@]}"
    cmp -s "$out" "$expected_table" || fail "-j $jobs table: not the single runs in order"
    # JSON streams its entries and stays one document: every input in order, failures included.
    run peaks -j "$jobs" --format json "${inputs[@]}"
    python3 - "$out" "${inputs[@]}" <<'PY' || fail "-j $jobs json"
import json, sys
doc = json.load(open(sys.argv[1]))
files = [entry["file"] for entry in doc["files"]]
assert files == sys.argv[2:], files
assert [e["ok"] for e in doc["files"]] == [not f.endswith("short.Spe") for f in files]
assert (doc["succeeded"], doc["failed"]) == (240, 60), doc
PY
  done
  # A reader that waits stalls the printing thread on a full pipe: the workers run ahead until
  # the window is full, and no result they keep may take the place of one not yet printed.
  "$MORVEX" peaks -j 2 --format csv "${inputs[@]}" 2>/dev/null | { sleep 1; cat; } >"$work/slow.csv"
  cmp -s "$work/slow.csv" "$expected_csv" || fail "a slow reader changed the batch's output"
  run peaks --format json "$work/short.Spe"
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["failed"]==1 and not d["files"][0]["ok"]' "$out" ||
    fail "json of one failed input"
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

case_rows_carry_live_time() {
  # Rows measured on a spectrum carry its live time as their last CSV/TSV column, so that rows
  # of many files join into rates; a file without one leaves the cell empty.
  for args in "roi --energy 661.66" "centroid --channel 3306" "derivative" "identify"; do
    # shellcheck disable=SC2086
    run $args --format csv "$EXAMPLE"
    expect_status 0
    # The header read straight from the file: `grep | head -1` under pipefail fails at random
    # when head closes the pipe before grep has written all the rows.
    awk '!/^#/ { print; exit }' "$out" | grep -q ',live_time_s$' || fail "$args: header"
    [ "$(grep -v '^#' "$out" | tail -n +2 | grep -vc ',3600$')" -eq 0 ] || fail "$args: rows"
  done
  printf '1\n5\n9\n5\n1\n' >"$work/no_times.txt"
  run centroid --channel 2 --format tsv "$work/no_times.txt"
  expect_status 0
  head -1 "$out" | grep -q $'\tlive_time_s$' || fail "tsv header"
  [ "$(tail -n +2 "$out" | grep -vc $'\t$')" -eq 0 ] || fail "no live time: empty cells"
  # A smoothed spectrum stays a spectrum (channel, counts) with its live time as a note.
  run smooth --type 1 --width 7 --format csv "$EXAMPLE"
  expect_status 0
  expect_out '^channel,counts$'
  expect_out '^# live_time_s: 3600$'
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

plot_check() { python3 "$PLOT_CHECK" "$@"; }
expect_plot() {  # expect_plot FILE: a whole PNG or SVG
  plot_check valid "$1" || fail "$1 is not a valid plot"
}

# A channel,counts CSV: Gaussian lines "CENTRE:SIGMA:HEIGHT" on a flat 40 counts, exact counts.
# Extra arguments before "--" are written as the file's first lines (comments).
synthetic() {
  local file=$1
  shift
  python3 - "$file" "$@" <<'PY'
import math, sys
path, args = sys.argv[1], sys.argv[2:]
head = args[:args.index("--")] if "--" in args else []
lines = [tuple(map(float, a.split(":"))) for a in args[len(head) + ("--" in args):]]
with open(path, "w") as out:
    for h in head:
        out.write(h + "\n")
    out.write("channel,counts\n")
    for ch in range(8000):
        v = 40 + sum(h * math.exp(-0.5 * ((ch - c) / s) ** 2) for c, s, h in lines)
        out.write("%d,%d\n" % (ch, round(v)))
PY
}

case_plot_svg_and_png() {
  run peaks "$EXAMPLE" --plot "$work/peaks.svg" --quiet
  expect_status 0
  expect_plot "$work/peaks.svg"
  # Under the leak checker, the tool's own suppression of fontconfig's caches is enough: no
  # suppressions file from the environment.
  LSAN_OPTIONS= run peaks "$EXAMPLE" --plot "$work/own.png" --quiet
  expect_status 0
  expect_plot "$work/own.png"
  run roi --channel 3306 "$EXAMPLE" --plot "$work/roi.png"
  expect_status 0
  expect_plot "$work/roi.png"
  run smooth --type 1 --width 7 "$EXAMPLE" --plot "$work/smooth.png" --plot-scale linear
  expect_status 0
  expect_plot "$work/smooth.png"
  # Smoothed only up to --last: the smoothed curve ends there, on either count axis.
  for scale in linear log; do
    run smooth --last 4000 "$EXAMPLE" --plot "$work/part.svg" --plot-scale $scale
    expect_status 0
    plot_check layout "$work/part.svg" >/dev/null || fail "$scale: $(plot_check layout "$work/part.svg")"
  done
  # A batch draws one plot per input, from parallel workers.
  local inputs=()
  for name in one two three four; do
    cp "$EXAMPLE" "$work/$name.Spe"
    inputs+=("$work/$name.Spe")
  done
  for ext in png svg; do
    run peaks -j 4 "${inputs[@]}" --plot "$work/batch.$ext" --quiet
    expect_status 0
    for name in one two three four; do expect_plot "$work/batch-$name.$ext"; done
    # Drawn alone, the same input gives the same bytes (but for the number cairo gives each
    # SVG surface it makes in the process).
    run peaks "$work/three.Spe" --plot "$work/alone.$ext" --quiet
    cmp -s <(sed -E 's/"surface[0-9]+"/"surface"/' "$work/batch-three.$ext") \
      <(sed -E 's/"surface[0-9]+"/"surface"/' "$work/alone.$ext") || fail "a batch's plot differs"
  done
}

# Text from files, file names and options is drawn, never run: no plotting program is started
# (a decoy gnuplot on PATH would leave a mark) and no payload runs, for every field that reaches
# the title or the details line, in PNG and in SVG, and the plots stay valid.
# The fitted model's residuals in a pane under the spectrum, over the fitted regions alone;
# the summed list (--no-fit) draws none.
case_plot_residuals() {
  local summary
  run peaks "$EXAMPLE" --plot "$work/fitted.svg" --quiet
  expect_status 0
  summary=$(plot_check residuals "$work/fitted.svg") || fail "$summary"
  [ "$(echo "$summary" | cut -d' ' -f2)" -gt 20 ] || fail "too few residuals: $summary"
  summary=$(plot_check layout "$work/fitted.svg") || fail "layout: $summary"
  run peaks "$EXAMPLE" --plot "$work/summed.svg" --quiet --no-fit
  expect_status 0
  [ "$(plot_check residuals "$work/summed.svg")" = "residuals 0" ] || fail "residuals without a fit"
  plot_check same-markers "$work/fitted.svg" "$work/summed.svg" || fail "the pane moves the lines"
}

case_plot_hostile_text() {
  cd "$work" || fail "no work folder"
  mkdir decoys
  printf '#!/bin/sh\ntouch "%s/ran-gnuplot"\n' "$work" >decoys/gnuplot
  chmod +x decoys/gnuplot
  local bad
  bad=$(printf 'x`touch ran-backquote`$(touch ran-dollar)@cmd @@x %%s "q'"'"' \\`\n\xff\xfe\xc3(')
  synthetic plain.csv -- 1000:4:3000 3000:5:2000
  # SPE: $SPEC_ID and the date; the name holds the payload too.
  {
    printf '$SPEC_ID:\n%s\n$DATE_MEA:\n%s\n$MEAS_TIM:\n10 11\n$DATA:\n0 7999\n' "$bad" "$bad"
    tail -n +2 plain.csv | cut -d, -f2
  } >"hostile-$bad.Spe"
  # N42 2006: the detector name and the start time (as XML, with its own escapes as well).
  local xml
  xml=$(printf '%s' "$bad" | sed 's/&/\&amp;/g; s/"/\&quot;/g; s/</\&lt;/g')
  {
    printf '<?xml version="1.0"?>\n<N42InstrumentData><Measurement><Spectrum Detector="%s &quot;&apos;&#10;&lt;b&gt;">' "$xml"
    printf '<StartTime>%s</StartTime><ChannelData>' "$xml"
    tail -n +2 plain.csv | cut -d, -f2 | tr '\n' ' '
    printf '</ChannelData></Spectrum></Measurement></N42InstrumentData>\n'
  } >hostile.n42
  # CSV: the name and start time in comments (one line each).
  {
    printf '# name: %s\n# start_time: %s\n' "${bad//$'\n'/ }" "${bad//$'\n'/ }"
    cat plain.csv
  } >hostile.csv
  for ext in png svg; do
    for input in "hostile-$bad.Spe" hostile.n42 hostile.csv; do
      rm -f out.$ext
      PATH="$work/decoys:$PATH" run peaks -q "$input" --plot "out.$ext"
      expect_status 0
      expect_plot "out.$ext"
    done
    # The plot's own name, and the names a batch derives from the inputs.
    PATH="$work/decoys:$PATH" run roi --channel 1000 -q plain.csv --plot "p-$bad.$ext"
    expect_status 0
    expect_plot "p-$bad.$ext"
    PATH="$work/decoys:$PATH" run smooth -q hostile.csv "hostile-$bad.Spe" --plot "b-$bad.$ext"
    expect_status 0
    expect_plot "b-$bad-hostile.$ext"
    expect_plot "b-$bad-hostile-$bad.$ext"
  done
  local ran
  ran=$(ls -A | grep '^ran-')
  [ -z "$ran" ] || fail "a payload ran: $ran"
}

# A plot that cannot be written is an error, and leaves nothing behind: not in a missing folder,
# not on a full device, not when the input fails or the range cannot be drawn.
case_plot_write_failures() {
  mkdir "$work/plots"
  run peaks -q "$EXAMPLE" --plot "$work/missing/out.png"
  expect_status 1
  expect_err 'cannot write .*missing/out.png'
  [ ! -e "$work/missing" ] || fail "created the missing folder"
  ln -s /dev/full "$work/plots/full.svg"
  run peaks -q "$EXAMPLE" --plot "$work/plots/full.svg"
  expect_status 1
  expect_err 'cannot write .*full.svg: .*No space left on device'
  rm "$work/plots/full.svg"
  printf 'not a spectrum\n' >"$work/bad.txt"
  run peaks -q "$work/bad.txt" --plot "$work/plots/bad.png"
  expect_status 1
  printf '1\n5\n9\n5\n1\n' >"$work/uncalibrated.txt"
  run roi --channel 3306 -q "$EXAMPLE" --plot "$work/plots/keV.png" --range 600:700keV
  expect_status 0
  run peaks -q "$work/uncalibrated.txt" --plot "$work/plots/range.png" --range 10:20keV
  expect_status 1
  expect_err 'uncalibrated.txt: --range in keV needs an energy calibration'
  run peaks -q "$EXAMPLE" --plot "$work/plots/outside.png" --range 9000:9100
  expect_status 1
  expect_err 'example_spectrum.Spe: --range lies outside the spectrum, which spans 0.4..1638.8 keV'
  run peaks -q "$work/uncalibrated.txt" --plot "$work/plots/outside.png" --range 5:10
  expect_status 1
  expect_err 'uncalibrated.txt: --range lies outside the spectrum, which spans 0..4 channels'
  # Only the one plot that could be drawn; no temporary files.
  [ "$(ls -A "$work/plots")" = "keV.png" ] || fail "left in the folder: $(ls -A "$work/plots")"
  # An existing plot is replaced whole.
  run peaks -q "$EXAMPLE" --plot "$work/plots/keV.png"
  expect_status 0
  expect_plot "$work/plots/keV.png"
  for bad in 5 a:b 10:5 10keV:20 '1e999:2' :; do
    run peaks -q "$EXAMPLE" --plot "$work/plots/x.png" --range "$bad"
    [ "$status" -eq 2 ] || fail "--range '$bad': exit status $status, expected 2"
  done
  run peaks -q "$EXAMPLE" --range 1:2
  [ "$status" -eq 2 ] || fail "--range without --plot: exit status $status, expected 2"
}

# The x axis is the input file's channels (or keV) whatever the library sums: a line drawn with
# --rebin or --offset sits where it sits without them, and a keV range draws the same window as
# the channels it names.
case_plot_channels_and_range() {
  # Symmetric lines centred on a summed bin of each variant, so that every variant's centroid is
  # exact; the line at 2000 comes first, since the library's scan can lose its first line.
  synthetic "$work/lines.csv" '# energy_calibration_keV: 10 0.5' -- 2000:6:4000 3001.5:6:5000 \
    3041.5:6:3000
  local args=(peaks -q "$work/lines.csv" --range 2980:3060)
  run "${args[@]}" --plot "$work/full.svg"
  expect_status 0
  [ "$(plot_check markers "$work/full.svg" | wc -l)" -ge 2 ] || fail "no markers"
  for variant in "--rebin 4" "--offset 1001 --rebin 2" "--offset 1000 --rebin 4"; do
    # shellcheck disable=SC2086
    run "${args[@]}" $variant --plot "$work/variant.svg"
    expect_status 0
    plot_check same-markers "$work/full.svg" "$work/variant.svg" || fail "$variant moves the lines"
  done
  # Channels 2980..3060 are 1500..1540 keV.
  run peaks -q "$work/lines.csv" --range 1500:1540keV --plot "$work/kev.svg"
  expect_status 0
  plot_check same-markers "$work/full.svg" "$work/kev.svg" || fail "keV range differs"
  run peaks -q "$work/lines.csv" --range 1500keV:1540KEV --plot "$work/kev.svg"
  expect_status 0
  plot_check same-markers "$work/full.svg" "$work/kev.svg" || fail "keV range differs"
  # The whole spectrum, 8000 channels across the axis: the line at 2000 a quarter of the way.
  run peaks -q "$work/lines.csv" --plot "$work/whole.svg"
  plot_check markers "$work/whole.svg" | awk 'NR == 1 && ($1 < 370 || $1 > 380) { exit 1 }' ||
    fail "line at channel 2000 not a quarter along the axis: $(plot_check markers "$work/whole.svg")"
}

# Where lines are dense, labels never overlap each other or other markers, the most significant
# keep theirs, and regions are shaded under the curve, never as full-height bands.
case_plot_dense_labels() {
  local lines=()
  for i in $(seq 0 59); do lines+=("$((2000 + 9 * i)):2:$((300 + (i * 37) % 200))"); done
  lines+=("2270:2:20000")  # the strongest, in the middle of the crowd
  synthetic "$work/dense.csv" -- "${lines[@]}" 6000:3:800
  run peaks -q "$work/dense.csv" --plot "$work/dense.svg" --factor 3
  expect_status 0
  local summary
  summary=$(plot_check layout "$work/dense.svg") || fail "layout: $summary"
  read -r _ markers _ labels <<<"$summary"
  [ "$markers" -gt 40 ] || fail "few markers: $summary"
  [ "$labels" -lt "$markers" ] || fail "no label was left out: $summary"
  [ "$labels" -gt 5 ] || fail "almost every label was left out: $summary"
  # Zoomed in, every line gets its label.
  run peaks -q "$work/dense.csv" --plot "$work/zoom.svg" --factor 3 --range 2230:2310
  summary=$(plot_check layout "$work/zoom.svg") || fail "layout: $summary"
  read -r _ markers _ labels <<<"$summary"
  [ "$markers" -ge 6 ] && [ "$labels" -eq "$markers" ] || fail "zoomed: $summary"
  run roi --channel 6000 -q "$work/dense.csv" --plot "$work/roi.svg"
  summary=$(plot_check layout "$work/roi.svg") || fail "roi layout: $summary"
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
  # Plots of real HPGe (dense lines; summed channels) and NaI spectra: labels apart, regions
  # under the curve, the lines marked.
  local plot summary
  for plot in "Mendocino_07-10-13_Acq-10-10-13.Spe" "ba133_source_640s_20100317.n42 --spectrum B2" \
    "Cs137LowResNoCalib.spe --rebin 8"; do
    # shellcheck disable=SC2086
    run peaks -q $d/$plot --plot "$work/real.svg"
    expect_status 0
    summary=$(plot_check layout "$work/real.svg") || fail "$plot: $summary"
    [ "$(echo "$summary" | cut -d' ' -f2)" -gt 0 ] || fail "$plot: no line marked"
  done
  run peaks -q "$d/Mendocino_07-10-13_Acq-10-10-13.Spe" --range 1455:1466keV --plot "$work/k40.svg"
  [ "$(plot_check markers "$work/k40.svg" | wc -l)" -ge 1 ] || fail "K-40 not marked in its zoom"
  # The portal's detectors drift apart by up to 12 channels at the top: not summed blindly.
  run peaks "$d/ba133_source_640s_20100317.n42" --spectrum sum
  expect_status 1
  expect_err "cannot sum its spectra: the energy calibration of spectrum 1 'A2' differs"
  run info "$d/Cs137LowResNoCalib.spe"
  expect_status 0
  expect_err 'warning: .*Cs137LowResNoCalib.spe: the energy calibration holds only zeros; it is ignored'
}

case_convert_round_trip() {
  local formats=(spe n42 csv)
  # Name, channels, times, start, total counts and calibration; regions only .Spe keeps.
  run info "$EXAMPLE" --format tsv
  expect_status 0
  local reference
  reference=$(cut -f3-9 "$out")
  for f in "${formats[@]}"; do
    run convert "$EXAMPLE" -o "$work/copy.$f"
    expect_status 0
    run info "$work/copy.$f" --format tsv
    expect_status 0
    [ "$(cut -f3-9 "$out")" = "$reference" ] || fail "$f copy differs: $(cat "$out")"
  done
  run convert "$EXAMPLE" -o "$work/copy.dat" --to n42
  expect_status 0
  grep -q '<RadInstrumentData' "$work/copy.dat" || fail "--to n42 wrote no N42"
  run convert "$EXAMPLE" -o "$work/copy.dat"
  expect_status 2
  expect_err "cannot tell the output format"
  run convert "$work/missing.spe" -o "$work/x.csv"
  expect_status 1
  expect_err "missing.spe: cannot read"
  [ ! -e "$work/x.csv" ] || fail "a failed conversion left a file"
  # A link stays a link: the file it names is replaced.
  echo old >"$work/real.csv"
  ln -s real.csv "$work/link.csv"
  run convert "$EXAMPLE" -o "$work/link.csv"
  expect_status 0
  [ -L "$work/link.csv" ] || fail "the output link was replaced by a file"
  grep -q '^# live_time_s: 3600$' "$work/real.csv" || fail "the linked file was not written"
  run convert "$EXAMPLE" -o "$work/no/such/folder.spe"
  expect_status 1
  expect_err "cannot write $work/no/such/folder.spe: cannot create a file in"
}

case_sum_and_background() {
  cat >"$work/two.n42" <<'XML'
<RadInstrumentData><EnergyCalibration id="e"><CoefficientValues>0 2</CoefficientValues></EnergyCalibration>
<RadMeasurement id="m"><RealTimeDuration>PT11S</RealTimeDuration>
<Spectrum id="a" radDetectorInformationReference="A" energyCalibrationReference="e"><LiveTimeDuration>PT10S</LiveTimeDuration><ChannelData>1 2 3</ChannelData></Spectrum>
<Spectrum id="b" radDetectorInformationReference="B" energyCalibrationReference="e"><LiveTimeDuration>PT9.5S</LiveTimeDuration><ChannelData>10 20 30</ChannelData></Spectrum>
</RadMeasurement></RadInstrumentData>
XML
  run convert "$work/two.n42" --spectrum sum -o "$work/sum.csv"
  expect_status 0
  grep -q '^# live_time_s: 19.5$' "$work/sum.csv" || fail "summed live time: $(cat "$work/sum.csv")"
  grep -q '^2,4,33$' "$work/sum.csv" || fail "summed channel 2: $(cat "$work/sum.csv")"
  cat >"$work/export.xml" <<'XML'
<?xml version="1.0"?>
<ResultDataFile><ResultDataList><ResultData>
<DeviceConfigReference><Name>Handheld</Name></DeviceConfigReference><StartTime>2024-01-01T00:00:00</StartTime>
<EnergySpectrum><SpectrumName>Tile</SpectrumName><MeasurementTime>60</MeasurementTime><Spectrum><DataPoint>5</DataPoint><DataPoint>6</DataPoint></Spectrum></EnergySpectrum>
<BackgroundEnergySpectrum><SpectrumName>Room</SpectrumName><MeasurementTime>600</MeasurementTime><Spectrum><DataPoint>50</DataPoint><DataPoint>-1</DataPoint></Spectrum></BackgroundEnergySpectrum>
</ResultData></ResultDataList></ResultDataFile>
XML
  run info "$work/export.xml"
  expect_status 0
  expect_out "^ +0 +Tile +2 "
  expect_out "^ +1 +Room \(background\) +2 .* yes$"
  expect_err 'spectrum 1: 1 channel holds negative counts'
  run convert "$work/export.xml" --spectrum 'Room (background)' -o "$work/bkg.n42"
  expect_status 0
  grep -q '<MeasurementClassCode>Background</MeasurementClassCode>' "$work/bkg.n42" ||
    fail "background not marked: $(cat "$work/bkg.n42")"
  echo '<html><body/></html>' >"$work/page.xml"
  run info "$work/page.xml"
  expect_status 1
  expect_err 'page.xml: line 1: an XML document of an unknown kind \(root element <html>\)'
}

case_output_through_links() {
  # A link to a regular file stays a link and its file gets the output.
  echo old >"$work/real.csv"
  ln -s real.csv "$work/link.csv"
  run smooth -q --last 9 "$EXAMPLE" -o "$work/link.csv"
  expect_status 0
  [ -L "$work/link.csv" ] || fail "the link was replaced by a file"
  grep -Eq '^ +9 +[0-9]+$' "$work/real.csv" || fail "the linked file lacks the output: $(cat "$work/real.csv")"
  # A link into /proc (what /dev/stdout is) is written through, never renamed over: the
  # output reaches the stream the link stands for.
  ln -s /proc/self/fd/1 "$work/stream"
  "$MORVEX" smooth -q --last 9 "$EXAMPLE" -o "$work/stream" >"$work/captured" 2>"$err"
  status=$?
  expect_status 0
  [ -L "$work/stream" ] || fail "the link to the stream was replaced by a file"
  grep -Eq '^ +9 +[0-9]+$' "$work/captured" || fail "the stream lacks the output"
  # A link to nothing is refused by every subcommand alike and stays as it was.
  ln -s nowhere/x.csv "$work/dangling.csv"
  run smooth -q --last 9 "$EXAMPLE" -o "$work/dangling.csv"
  expect_status 1
  expect_err "cannot write $work/dangling.csv: cannot open: No such file or directory"
  run convert "$EXAMPLE" -o "$work/dangling.csv"
  expect_status 1
  expect_err "cannot write $work/dangling.csv: cannot open: No such file or directory"
  [ -L "$work/dangling.csv" ] || fail "convert replaced a dangling link with a file"
}

# Hostile inputs in one batch: each fails alone with its own message, the good ones still print,
# and every output format stays well formed whatever bytes the files and their names hold.
case_hostile_batch() {
  mkfifo "$work/pipe.Spe"  # no writer: opening it to read would wait forever
  local zero_run='<Spectrum><ChannelData Compression="CountedZeroes">0 16777216</ChannelData></Spectrum>'
  { printf '<N42InstrumentData>'; for _ in $(seq 22); do printf '%s' "$zero_run"; done
    printf '</N42InstrumentData>'; } >"$work/bomb.n42"
  { printf '<N42InstrumentData>'; head -c 3000000 /dev/zero | tr '\0' '<'; } >"$work/markup.n42"
  printf '# energy_calibration_keV: %s\n1\n2\n' "$(seq -s ' ' 20000)" >"$work/terms.txt"
  printf '$SPEC_ID:\n\xff\x1b[31mred\n$DATA:\n0 3\n1\n5\n2\n1\n' >"$work/bad-utf8.Spe"
  cp "$work/bad-utf8.Spe" "$work/$(printf 'name-\xfe.Spe')"
  local inputs=("$work/pipe.Spe" /dev/zero "$work/bomb.n42" "$work/markup.n42" "$work/terms.txt"
    "$work/bad-utf8.Spe" "$work/$(printf 'name-\xfe.Spe')" "$EXAMPLE")
  for format in json csv tsv table; do
    run info -q --format "$format" "${inputs[@]}"
    expect_status 1
    expect_err 'pipe.Spe: is a pipe \(FIFO\), not a spectrum file'
    expect_err '/dev/zero: is a device'
    expect_err 'bomb.n42: line 1: CountedZeroes run of 16777216 zeros: more channels than the reader.s limit of 16777216'
    expect_err "markup.n42: XML document holds 3000001 markup characters"
    expect_err 'terms.txt: line 1: energy_calibration_keV holds more than 8 coefficients'
    expect_out 'example_spectrum.Spe'
    grep -q $'\x1b' "$out" && fail "$format: a terminal escape from the file reached the output"
    iconv -f UTF-8 -t UTF-8 "$out" >/dev/null || fail "$format output is not UTF-8"
  done
  run peaks -q --format json "${inputs[@]}"
  expect_status 1
  python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert d["succeeded"] == 3, d["succeeded"]; assert d["failed"] == 5' "$out" ||
    fail "peaks --format json: not a document of 3 successes and 5 failures"
  # Bytes that are not UTF-8 become U+FFFD; JSON escapes the control character itself.
  expect_out $'"name": "\xef\xbf\xbd\\\\u001b\\[31mred"'
  expect_out $'"file": ".*name-\xef\xbf\xbd\\.Spe"'
}

# Output that cannot be written is a failure, and a failed run leaves an existing file alone.
case_outputs_written_safely() {
  run smooth -q "$EXAMPLE" -o /dev/full
  expect_status 1
  expect_err 'cannot write /dev/full: write failed: No space left on device'
  # A device is written in place, never replaced by a renamed file.
  run convert "$EXAMPLE" -o /dev/full --to csv
  expect_status 1
  expect_err '/dev/full: write failed: No space left on device'
  [ -c /dev/full ] || fail "/dev/full is no longer a device"
  echo old >"$work/converted.csv"
  ln -s converted.csv "$work/link.csv"
  run convert "$EXAMPLE" -o "$work/link.csv" --to csv
  expect_status 0
  [ -L "$work/link.csv" ] && grep -q '^8191,' "$work/converted.csv" ||
    fail "convert through a link: the link replaced or its file not written"
  "$MORVEX" info "$EXAMPLE" >/dev/full 2>"$err"
  status=$?
  expect_status 1
  expect_err 'cannot write standard output: No space left on device'
  "$MORVEX" --help >/dev/full 2>"$err"
  status=$?
  expect_status 1
  mkdir "$work/out"
  printf 'precious\n' >"$work/out/kept.txt"
  run smooth -q "$work/missing.Spe" -o "$work/out/kept.txt"
  expect_status 1
  expect_err 'kept.txt not written: the input failed'
  [ "$(cat "$work/out/kept.txt")" = precious ] || fail "a failed input changed the -o file"
  # A file system that fills up halfway (a file size limit makes write() fail the same way).
  (ulimit -f 8; trap '' XFSZ; exec "$MORVEX" smooth -q "$EXAMPLE" -o "$work/out/kept.txt") 2>"$err"
  status=$?
  expect_status 1
  expect_err 'kept.txt: write failed: File too large'
  [ "$(cat "$work/out/kept.txt")" = precious ] || fail "a failed write truncated the -o file"
  run smooth -q "$EXAMPLE" -o "$work/out/kept.txt"
  expect_status 0
  grep -Eq "^ *8191 +[0-9]+$" "$work/out/kept.txt" || fail "-o not written whole"
  [ "$(ls -A "$work/out")" = kept.txt ] || fail "left in the folder: $(ls -A "$work/out")"
}

# Numeric options: NaN and integers past 64 bits are refused, never let through or clamped; the
# byte limit is an option.
case_options_refused() {
  for bad in 'peaks --factor nan' 'peaks --factor -inf' 'peaks --offset 9223372036854775808' \
    'peaks --offset 99999999999999999999' 'peaks --rebin 18446744073709551617' \
    'roi --energy nan' 'centroid --energy inf' 'info -j 100000' 'info --max-file-size 0' \
    'info --max-file-size 16EiB' 'info --max-file-size -1'; do
    run $bad "$EXAMPLE"
    [ "$status" -eq 2 ] || fail "'$bad': exit status $status, expected 2"
  done
  run info -q --max-file-size 4KiB "$EXAMPLE"
  expect_status 1
  expect_err "larger than the reader's limit of 4096 bytes \\(it holds [0-9]+ or more\\); --max-file-size raises the limit$"
  run info -q --max-file-size 1GiB "$EXAMPLE"
  expect_status 0
  run convert "$EXAMPLE" -o "$work/converted.csv" --max-file-size 4KiB
  expect_status 1
  expect_err '; --max-file-size raises the limit$'
  [ ! -e "$work/converted.csv" ] || fail "convert wrote a file from an input it refused"
}

# Inputs of the same name in different folders get plots of their own.
case_batch_plot_names() {
  mkdir "$work/a" "$work/b" "$work/plots"
  cp "$EXAMPLE" "$work/a/x.Spe"
  cp "$EXAMPLE" "$work/b/x.Spe"
  cp "$EXAMPLE" "$work/x-2.Spe"
  run smooth -q "$work/a/x.Spe" "$work/b/x.Spe" "$work/x-2.Spe" --plot "$work/plots/p.svg"
  expect_status 0
  [ "$(ls "$work/plots" | tr '\n' ' ')" = "p-x-2-2.svg p-x-2.svg p-x.svg " ] ||
    fail "plots: $(ls "$work/plots")"
}

# The plots are drawn by a module the tool loads from its own folder, at the first plot only: a
# copy of the tool without it runs every subcommand but plots, which fail before any input is
# read, with a message that names the module; a module in the current folder or on the library
# search path is never taken; a link to the tool finds the module beside the tool itself; a file
# of that name that is not the module is refused.
case_plot_module_beside_the_executable() {
  local module
  module="$(dirname "$MORVEX")/morvex-plot.so"
  [ -f "$module" ] || fail "no plot module beside $MORVEX"
  mkdir "$work/bin" "$work/here" "$work/link"
  cp "$MORVEX" "$work/bin/morvex"
  cp "$module" "$work/here/morvex-plot.so"
  run_copy() { (cd "$work/here" && LD_LIBRARY_PATH="$work/here" "$work/bin/morvex" "$@") >"$out" 2>"$err"; status=$?; }
  run_copy peaks "$EXAMPLE" --raw
  expect_status 0
  expect_out '^ +1 +[0-9.]+ '
  for ext in png svg; do
    run_copy peaks "$EXAMPLE" "$EXAMPLE" --plot "$work/here/p.$ext"
    expect_status 1
    expect_err "^morvex: error: cannot draw plots: the plot module $work/bin/morvex-plot.so cannot be loaded"
    [ "$(grep -c . "$out")" -eq 0 ] || fail "$ext: results printed although no plot can be drawn"
    [ ! -e "$work/here/p-example_spectrum.$ext" ] || fail "$ext: a plot was written"
  done
  # Not a module at all, then a shared object without the entry point.
  printf 'not a module\n' >"$work/bin/morvex-plot.so"
  run_copy roi --channel 3306 "$EXAMPLE" --plot "$work/here/r.png"
  expect_status 1
  expect_err "plot module $work/bin/morvex-plot.so cannot be loaded"
  local other
  other=$(ldd "$MORVEX" | grep -oE '/[^ ]*libm\.so[^ ]*' | head -1)
  if [ -n "$other" ]; then
    cp "$other" "$work/bin/morvex-plot.so"
    run_copy roi --channel 3306 "$EXAMPLE" --plot "$work/here/r.png"
    expect_status 1
    expect_err "$work/bin/morvex-plot.so is not morvex's plot module"
  fi
  [ ! -e "$work/here/r.png" ] || fail "a plot was written"
  # Through a symbolic link elsewhere, from a folder without the module: the real folder's.
  ln -s "$MORVEX" "$work/link/morvex"
  (cd "$work" && "$work/link/morvex" smooth "$EXAMPLE" --plot "$work/s.svg") >"$out" 2>"$err"
  status=$?
  expect_status 0
  expect_plot "$work/s.svg"
}

# A system that cannot start every worker asked for: the batch runs on those it could start.
case_workers_fall_back() {
  # A sanitizer's runtime needs far more address space than any limit that starves threads.
  if grep -aqE '__(asan|tsan|msan)_init' "$MORVEX"; then echo "SKIP: sanitized build"; exit 77; fi
  printf '1\n2\n3\n' >"$work/small.txt"
  local inputs=()
  for _ in $(seq 64); do inputs+=("$work/small.txt"); done
  # 80 MB of address space: the tool itself and a few threads' stacks, far from 64 of them.
  (ulimit -v 80000; exec "$MORVEX" info -j 64 "${inputs[@]}") >"$out" 2>"$err"
  status=$?
  expect_status 0
  expect_err '^morvex: warning: started [0-9]+ of 64 worker threads'
  expect_err '^morvex: 64 succeeded, 0 failed$'
}

case_report_outputs() {
  # Without its charting script the build says so and fails; the rest needs the report.
  run report "$EXAMPLE" -o "$work/r.html"
  if [ "$status" -ne 0 ] && grep -q 'no HTML report' "$err"; then echo "SKIP: no report"; exit 77; fi
  expect_status 0
  [ -s "$work/r.html" ] || fail "the page was not written"
  grep -q '"counts":\[' "$work/r.html" || fail "the page holds no counts"
  # The fitted model goes with the counts (its residuals drawn under them); none without the fit.
  grep -q '"model_counts":\[null,' "$work/r.html" || fail "the page holds no fitted model"
  run report "$EXAMPLE" -o "$work/summed.html" --no-fit
  expect_status 0
  ! grep -q '"model_counts"' "$work/summed.html" || fail "a model without the fit"
  # The -o file must be a page; -o is required.
  run report "$EXAMPLE" -o "$work/r.txt"
  expect_status 2
  expect_err 'must end in .html'
  run report "$EXAMPLE"
  expect_status 2
  # A file that fails gives no page and exit 1; an existing page stays as it was.
  printf 'not a spectrum\n\0\1' >"$work/bad.spe"
  cp "$work/r.html" "$work/kept.html"
  run report "$work/bad.spe" -o "$work/kept.html"
  expect_status 1
  expect_err "^morvex: error: $work/bad.spe"
  cmp -s "$work/r.html" "$work/kept.html" || fail "a failed input changed the page"
  # A batch: the index lists the failure, the others get their pages (names as --plot's).
  mkdir "$work/a" "$work/b"
  cp "$EXAMPLE" "$work/a/s.Spe"
  cp "$EXAMPLE" "$work/b/s.Spe"
  run report "$work/a/s.Spe" "$work/bad.spe" "$work/b/s.Spe" -o "$work/out/index.html"
  expect_status 1
  mkdir -p "$work/out"
  run report "$work/a/s.Spe" "$work/bad.spe" "$work/b/s.Spe" -o "$work/out/index.html"
  expect_status 1
  expect_err '2 succeeded, 1 failed; index in '
  [ -s "$work/out/index-s.html" ] && [ -s "$work/out/index-s-2.html" ] || fail "batch pages"
  [ ! -e "$work/out/index-bad.html" ] || fail "a page for the failed input"
  grep -q 'href="index-s-2.html"' "$work/out/index.html" || fail "the index links the second page"
  grep -q 'class="failed"' "$work/out/index.html" || fail "the index does not show the failure"
  # A folder that cannot be written fails the batch with the reason, not silently.
  run report "$EXAMPLE" -o "$work/missing/dir/r.html"
  expect_status 1
  expect_err 'morvex: error: '
}

"case_$1"
