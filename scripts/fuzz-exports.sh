#!/usr/bin/env bash
# Builds the exports' libFuzzer harnesses twice (AddressSanitizer + UndefinedBehaviorSanitizer,
# and without sanitizers for speed) and fuzzes each harness for a bounded time from the corpus.
# Usage: scripts/fuzz-exports.sh [seconds per sanitized run, default 60] [per fast run, default 30]
# A finding fails the run; the input that caused it is left as build/<preset>/<harness>-crash-*
# (replay it with build/release/fuzz/replay_<harness> FILE; keep it in tests/fuzz_corpus/regressions).
set -euo pipefail
cd "$(dirname "$0")/.."
sanitized_seconds=${1:-60}
fast_seconds=${2:-30}
jobs=${JOBS:-$(nproc)}
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1

for preset in fuzz-exports fuzz-exports-fast; do
  seconds=$sanitized_seconds
  [ "$preset" = fuzz-exports-fast ] && seconds=$fast_seconds
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
  for harness in sequence differential; do
    work="build/$preset/corpus-$harness"
    log="build/$preset/$harness.log"
    mkdir -p "$work"
    if ! "./build/$preset/fuzz/fuzz_$harness" -max_total_time="$seconds" -max_len=4096 \
        -timeout=10 -print_final_stats=1 -artifact_prefix="build/$preset/$harness-" \
        "$work" tests/fuzz_corpus >"$log" 2>&1; then
      tail -n 60 "$log"
      echo "fuzz: $preset/$harness found a problem (log: $log)"
      exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    cov=$(grep -a -oE 'DONE +cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
    echo "fuzz: $preset/$harness: $runs executions in ${seconds}s ($rate/s), $cov, no finding"
  done
done
