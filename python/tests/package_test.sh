#!/usr/bin/env bash
# `pip install .` and `pip wheel .` from a clean copy of the source tree into a fresh virtual
# environment of the given interpreter (its system packages visible, so numpy comes from the
# system), with no package index; then the installed copy runs package_smoke.py.
# Usage: package_test.sh PYTHON SOURCE_DIR VERSION
set -euo pipefail
python=$1
source_dir=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The clean copy: the files git tracks (and new ones it does not ignore), without build trees.
mkdir "$work/src"
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
    (cd "$source_dir" && xargs -0 cp --parents -t "$work/src" 2>/dev/null || true)
else
  tar -C "$source_dir" --exclude=./build --exclude='./build-*' -cf - . | tar -C "$work/src" -xf -
fi
test -f "$work/src/pyproject.toml"

"$python" -m venv --system-site-packages "$work/venv"
pip=("$work/venv/bin/python" -m pip --disable-pip-version-check --no-input)
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
"${pip[@]}" install --no-build-isolation --no-index "$work/src"
"${pip[@]}" wheel --no-build-isolation --no-index --no-deps -w "$work/dist" "$work/src"
wheel=$(ls "$work/dist"/morvexcalc-"$version"-*.whl)
# The wheel carries the licence and the notices of the code compiled into the extension.
for file in LICENSE NOTICE; do
  "$python" -c 'import sys, zipfile; names = zipfile.ZipFile(sys.argv[1]).namelist()
sys.exit(not any(n.endswith(".dist-info/" + sys.argv[2]) or n.endswith(".dist-info/licenses/" + sys.argv[2]) for n in names))' \
    "$wheel" "$file" || { echo "package_test: $file is not in $wheel" >&2; exit 1; }
done

cd "$work"  # away from any source copy of the package
"$work/venv/bin/python" "$source_dir/python/tests/package_smoke.py" \
  "$source_dir/examples/example_spectrum.Spe" "$version"
