#!/bin/sh
# Builds the shared library of another commit (by default the one before
# the prefetch hints) so the same benchmark binaries can time it:
#   bench/build_baseline.sh [commit] [dir]
#   LD_LIBRARY_PATH=<dir>/build build-bench/bench/bench_cold
# The benchmark programs use only the C interface of libvorlane.so, and
# LD_LIBRARY_PATH is searched before their RUNPATH.
set -eu
commit=${1:-df32c96}
dir=${2:-/var/tmp/vorlane-baseline-$commit}
repo=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$dir/src"
mkdir -p "$dir/src"
git -C "$repo" archive "$commit" | tar -x -C "$dir/src"
cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_TESTING=OFF -DVORLANE_BUILD_TOOLS=OFF -DVORLANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir/build" -j2 --target vorlane >/dev/null
echo "LD_LIBRARY_PATH=$dir/build"
