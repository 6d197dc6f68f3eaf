#!/usr/bin/env bash
# Builds the libFuzzer harnesses of the spectrum readers (clang, ASan + UBSan) and runs each for
# a bounded time, seeded with the reader fixtures, the bundled example and built binary files.
# Usage: scripts/fuzz-readers.sh [SECONDS_PER_HARNESS]   (default 15)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
cmake --preset fuzz-readers >/dev/null
harnesses=(any spe n42 chn cnf radware text spc resultdata mca iec ims convert)
cmake --build --preset fuzz-readers -j "$(nproc)" \
  --target make_fuzz_seeds "${harnesses[@]/#/fuzz_}"
bin=build/fuzz-readers/io/fuzz
work=build/fuzz-readers/corpus
mkdir -p "$work/seeds"
"$bin/make_fuzz_seeds" "$work/seeds"
cp io/tests/fixtures/* examples/example_spectrum.Spe "$work/seeds/"
for h in "${harnesses[@]}"; do
  mkdir -p "$work/$h"
  echo "fuzz: $h for ${seconds}s"
  "$bin/fuzz_$h" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
    -artifact_prefix="$work/" -print_final_stats=0 "$work/$h" "$work/seeds" 2>&1 |
    grep -E '^(#[0-9]+ +DONE|Done|==[0-9]+==ERROR|SUMMARY)' || true
  if ls "$work"/crash-* "$work"/leak-* "$work"/oom-* "$work"/timeout-* >/dev/null 2>&1; then
    echo "fuzz: $h found a failing input in $work"
    exit 1
  fi
done
