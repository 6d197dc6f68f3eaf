#!/usr/bin/env bash
# Builds everything in the release configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# The Python module is part of the tests: a missing dependency fails here instead of skipping it.
cmake --preset release -DMORVEXCALC_BUILD_PYTHON=ON >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"
