#!/usr/bin/env bash
# Side by side: the same seeded spectrum through morvexcalc and through the SciPy route a Python
# user would take instead, with the ratios measured in this one run.
#   bash scripts/compare-scipy.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j 4 --target morvexcalc_bench >/dev/null

# Debian's interpreter carries python3-numpy and python3-scipy; the first python3 on PATH may
# be another one. Take the first candidate that imports both.
python=""
for candidate in /usr/bin/python3 "$(command -v python3 || true)" /usr/local/bin/python3; do
  [ -n "$candidate" ] && [ -x "$candidate" ] || continue
  if "$candidate" -c 'import numpy, scipy.signal, scipy.ndimage' 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [ -z "$python" ]; then
  echo "compare-scipy: no python3 with numpy and scipy found (apt-get install python3-scipy)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench=./build/release/bench/morvexcalc_bench
"$bench" --dump-spectrum=hpge >"$work/hpge.txt"
"$bench" --benchmark_filter='^(smooth/t0w5|smooth/t0w9|smooth/t1w5|zero_area_prepass/f2|comp_range|peak/f2|naipeak/w10)/hpge$' \
  --benchmark_repetitions=9 --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/bench.json" --benchmark_out_format=json >/dev/null 2>"$work/bench.err" ||
  { cat "$work/bench.err" >&2; exit 1; }
# OpenBLAS tuning variables of this machine's environment are left out of the SciPy timing only.
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$python" bench/compare_scipy.py "$work/hpge.txt" "$work/bench.json"
