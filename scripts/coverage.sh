#!/usr/bin/env bash
# Line and branch coverage of src/ by the whole test suite, corpus replay included: a gcc build
# with --coverage in build/coverage, every ctest test, then gcovr (Debian's) over src/.
# Writes build/coverage/coverage.txt (per file) and prints the summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}
build=build/coverage
flags="--coverage -O0"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DMORVEXCALC_WERROR=ON \
  -DMORVEXCALC_BUILD_BENCHMARKS=OFF -DMORVEXCALC_BUILD_EXAMPLES=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
find "$build" -name '*.gcda' -delete
(cd "$build" && ctest -j "$jobs" --output-on-failure >/dev/null)
# Branches the compiler adds for exception unwinding and for provably dead code are not the
# library's: the library is built without exceptions and such branches cannot be taken.
gcovr --root . --filter 'src/' --object-directory "$build" \
  --exclude-unreachable-branches --exclude-throw-branches \
  --txt "$build/coverage.txt" --branches --print-summary "$build" |
  grep -E '^(lines|branches):'
gcovr --root . --filter 'src/' --object-directory "$build" \
  --exclude-unreachable-branches --exclude-throw-branches \
  --txt "$build/coverage-lines.txt" "$build" >/dev/null
echo "per file: $build/coverage.txt (branches), $build/coverage-lines.txt (lines)"
