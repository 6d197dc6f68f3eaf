#!/usr/bin/env bash
# The main job: builds everything, then runs `morvex peaks` on the bundled example spectrum,
# printing the peak table and writing the plot to build/release/example_peaks.png.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
./build/release/tools/morvex/morvex peaks examples/example_spectrum.Spe \
  --plot build/release/example_peaks.png
echo "plot: build/release/example_peaks.png"
