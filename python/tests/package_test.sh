#!/usr/bin/env bash
# The offline routes, with no package index and the system's packages visible (numpy from
# Debian): `pip install .` from a clean copy of the source tree into a fresh virtual environment;
# then the sdist made from that copy, a wheel built from the unpacked sdist alone, and that wheel
# installed into a second fresh environment. Each installed copy runs package_smoke.py, and the
# `morvex` command it installed; the wheel must need no shared library the system may lack
# (pugixml is linked in).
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

# The sdist, unpacked away from the tree it came from, builds the wheel on its own.
(cd "$work/src" && "$python" setup.py -q sdist -d "$work/sdist" >/dev/null)
mkdir "$work/unpacked"
tar -C "$work/unpacked" -xzf "$work/sdist/morvexcalc-$version.tar.gz"
"${pip[@]}" wheel --no-build-isolation --no-index --no-deps -w "$work/dist" \
  "$work/unpacked/morvexcalc-$version"
wheel=$(ls "$work/dist"/morvexcalc-"$version"-*.whl)
"$python" -m venv --system-site-packages "$work/venv2"
"$work/venv2/bin/python" -m pip --disable-pip-version-check --no-input install --no-index \
  --no-deps "$wheel"
# The wheel carries the licence and the notices of the code compiled into the extension.
for file in LICENSE NOTICE; do
  "$python" -c 'import sys, zipfile; names = zipfile.ZipFile(sys.argv[1]).namelist()
sys.exit(not any(n.endswith(".dist-info/" + sys.argv[2]) or n.endswith(".dist-info/licenses/" + sys.argv[2]) for n in names))' \
    "$wheel" "$file" || { echo "package_test: $file is not in $wheel" >&2; exit 1; }
done

cd "$work"  # away from any source copy of the package
for venv in "$work/venv" "$work/venv2"; do
  "$venv/bin/python" "$source_dir/python/tests/package_smoke.py" \
    "$source_dir/examples/example_spectrum.Spe" "$version"
  # The command pip installed runs the tool shipped in the package.
  # Outputs are read whole before they are searched: grep -q stops at its first match, and a
  # writer still writing then fails on the closed pipe (pipefail).
  said=$("$venv/bin/morvex" --version)
  grep -q "$version" <<<"$said"
  said=$("$venv/bin/morvex" peaks -q --format csv "$source_dir/examples/example_spectrum.Spe")
  grep -q "^file," <<<"$said"
  core=$(ls "$venv"/lib/python*/site-packages/morvexcalc/_core*.so)
  linked=$(ldd "$core")
  if grep -q pugixml <<<"$linked"; then
    echo "package_test: $core needs the system's pugixml" >&2
    exit 1
  fi
done
