#!/usr/bin/env bash
# The package's annotations checked by mypy, and the extension's stub against the built module
# (mypy's stubtest). Usage: type_check.sh PYTHON SOURCE_DIR BUILT_PACKAGE_PARENT CACHE_DIR
set -euo pipefail
python=$1
source_dir=$2
built=$3
cache=$4
cd "$source_dir"
"$python" -m mypy --config-file pyproject.toml --cache-dir "$cache"
PYTHONPATH=$built "$python" -m mypy.stubtest morvexcalc._core --mypy-config-file pyproject.toml \
  --allowlist python/tests/stubtest_allowlist.txt
# A user's script, under --strict, against the package's annotations: reads, finds peaks,
# calibrates and identifies.
"$python" -m mypy --config-file pyproject.toml --strict --cache-dir "$cache" \
  python/tests/typed_user_script.py
