#!/usr/bin/env bash
# Builds the libFuzzer harnesses of the spectrum readers (clang, ASan + UBSan) and runs each for
# a bounded time, seeded with the reader fixtures, the bundled example, built binary files and
# the hostile inputs kept in io/fuzz/regressions. Inputs go up to 1 MiB, enough to nest tens of
# thousands of elements or hold thousands of spectra; an input that takes more than 10 s or
# drives the process past 1 GiB is a finding (a bomb or a quadratic reader), like a crash.
# Usage: scripts/fuzz-readers.sh [SECONDS_PER_HARNESS]   (default 15)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
cmake --preset fuzz-readers >/dev/null
harnesses=(any spe n42 chn cnf radware text spc resultdata mca iec ims convert)
# Only what the run needs (the preset also builds whole, without naming targets).
cmake --build --preset fuzz-readers -j "$(nproc)" --target make_fuzz_seeds "${harnesses[@]/#/fuzz_}" \
  >/dev/null
bin=build/fuzz-readers/io/fuzz
work=build/fuzz-readers/corpus
dictionaries=io/fuzz/dictionaries
mkdir -p "$work/seeds"
"$bin/make_fuzz_seeds" "$work/seeds"
cp io/tests/fixtures/* io/fuzz/regressions/* examples/example_spectrum.Spe "$work/seeds/"
cat "$dictionaries"/*.dict >"$work/any.dict"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for h in "${harnesses[@]}"; do
  mkdir -p "$work/$h"
  dict=()
  if [ "$h" = any ]; then
    dict=(-dict="$work/any.dict")
  elif [ -f "$dictionaries/$h.dict" ]; then
    dict=(-dict="$dictionaries/$h.dict")
  fi
  echo "fuzz: $h for ${seconds}s"
  "$bin/fuzz_$h" -max_total_time="$seconds" -max_len=1048576 -rss_limit_mb=1024 \
    -malloc_limit_mb=1024 -timeout=10 "${dict[@]}" \
    -artifact_prefix="$work/" -print_final_stats=0 "$work/$h" "$work/seeds" 2>&1 |
    grep -E '^(#[0-9]+ +DONE|Done|==[0-9]+==ERROR|SUMMARY|ALARM|.*-rss_limit_mb|.*malloc\()' || true
  if ls "$work"/crash-* "$work"/leak-* "$work"/oom-* "$work"/timeout-* >/dev/null 2>&1; then
    echo "fuzz: $h found a failing input in $work (keep it in io/fuzz/regressions once fixed)"
    exit 1
  fi
done
