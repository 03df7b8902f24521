#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, where missing.
# Needs root (or sudo) only when something is missing.
set -euo pipefail

# python3-dask, python3-distributed, python3-pandas and python3-mypy serve
# Debian's /usr/bin/python3 (the Python binding's Dask readers, their tests
# and the type check); groff-base renders the manual page for its test.
# scripts/build-debian-packages.sh adds debhelper, dh-python and lintian.
# python3-pytest runs Dask's own test files of its CSV and text readers
# (installed with python3-dask) with the binding's readers in their place.
# python3-vega-datasets (under 1 MiB) ships public data sets as CSV files,
# real files the Python binding's CSV partitioning tests read.
# zlib1g-dev and libzstd-dev: the library's gzip, BGZF and zstd decoding.
# gzip, zstd (also pzstd) and tabix (bgzip) write the compressed files the
# tests compare against `gzip -dc` and `zstd -dc`; xz-utils, bzip2, lz4 and
# zip write the files of the formats that are refused by name.
packages=(cmake ninja-build g++ googletest libgtest-dev libgmock-dev python3 pkg-config
          python3-dask python3-distributed python3-pandas python3-mypy dpkg-dev groff-base
          python3-pytest python3-vega-datasets
          zlib1g-dev libzstd-dev gzip zstd tabix xz-utils bzip2 lz4 zip
          "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
