#!/usr/bin/env bash
# Builds the library and the vorlane command, makes a small CSV file and
# plans it: four line-aligned partitions, then 64-byte target chunks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vorlane vorlane_example
sample="build/sample.csv"
{
  echo "id,name,score"
  for i in $(seq 1 40); do echo "$i,user$i,$((i * 37 % 101))"; done
} > "$sample"
echo "== $sample: line-aligned chunks of at least 64 bytes (index, offset, length)"
build/tools/vorlane_example "$sample" 64
