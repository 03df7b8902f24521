#!/usr/bin/env bash
# Builds the library and the vorlane command, makes a small CSV file and
# plans it: four line-aligned partitions, then chunks of at least 256 bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vorlane vorlane_cli
sample="build/sample.csv"
{
  echo "id,name,score"
  for i in $(seq 1 200); do echo "$i,user$i,$((i * 37 % 101))"; done
} > "$sample"
echo "== vorlane plan $sample --partitions 4   (index, start, end, length)"
build/tools/vorlane plan "$sample" --partitions 4
echo "== vorlane plan $sample --target-size 256 --format json"
build/tools/vorlane plan "$sample" --target-size 256 --format json
echo "== vorlane chunk $sample --partitions 4 --index 3 | tail -n 2"
build/tools/vorlane chunk "$sample" --partitions 4 --index 3 | tail -n 2
