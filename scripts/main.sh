#!/usr/bin/env bash
# The main job: builds the library and runs the example host on the bundled spectrum.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target smoothing_tour
./build/release/examples/smoothing_tour
