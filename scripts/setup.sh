#!/usr/bin/env bash
# Installs what the project builds and tests with, from Debian's archive. Safe to run again:
# packages already present are not fetched.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang clang-14 libclang-rt-14-dev clang-format gcovr
  libgtest-dev libgmock-dev libbenchmark-dev doxygen
  libpugixml-dev libcli11-dev nlohmann-json3-dev libcairo2-dev fonts-dejavu-core
  libeigen3-dev libhowardhinnant-date-dev libceres-dev
  python3 python3-numpy python3-scipy
  pybind11-dev python3-dev python3-pytest python3-matplotlib
  python3-pandas python3-dask python3-distributed mypy
  python3-venv python3-pip python3-setuptools python3-wheel
  chromium  # the HTML report's browser test (headless)
)
# node and npm install the report's charting script; a machine that has them from elsewhere keeps
# its own.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The scripts that the HTML report inlines and its browser test's driver, exactly as
# package-lock.json pins them (from npm's cache where it holds them).
npm ci --prefer-offline --ignore-scripts --no-audit --no-fund --loglevel=error \
  --prefix "$(dirname "$0")/.."
