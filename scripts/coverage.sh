#!/usr/bin/env bash
# Line and branch coverage of src/ by the whole test suite, corpus replay included: a gcc build
# with --coverage in build/coverage, every ctest test, then gcovr (Debian's) over src/.
# Writes build/coverage/coverage.txt (per file) and prints the summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}
build=build/coverage
flags="--coverage -O0 -fprofile-update=atomic"  # atomic: the thread tests update counters at once
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DMORVEXCALC_WERROR=ON \
  -DMORVEXCALC_BUILD_BENCHMARKS=OFF -DMORVEXCALC_BUILD_EXAMPLES=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
find "$build" -name '*.gcda' -delete
# The consumer tests build outside projects against the installed library, which cannot link the
# instrumented objects without --coverage of their own; they test packaging, not src/.
(cd "$build" && ctest -j "$jobs" --output-on-failure -E '^consumer_' >/dev/null)
# Branches the compiler adds for exception unwinding and for provably dead code are not the
# library's: the library is built without exceptions and such branches cannot be taken.
report() {
  gcovr --root . --filter 'src/' --object-directory "$build" \
    --exclude-directories "$build/CMakeFiles" \
    --exclude-unreachable-branches --exclude-throw-branches "$@" "$build"
}
report --txt "$build/coverage.txt" --branches --print-summary | grep -E '^(lines|branches):'
report --txt "$build/coverage-lines.txt" >/dev/null
echo "per file: $build/coverage.txt (branches), $build/coverage-lines.txt (lines)"
