#!/bin/sh
# Runs bench_planning in separate processes: the handle benchmarks, then
# each source mode of vorlane_plan_partition_ranges, then the floors, so no
# run's memory peak can hide another's (each run also resets the peak mark
# itself). Extra arguments go to every process, e.g.
#   bench/run_planning.sh --benchmark_repetitions=3
set -eu
bin=${BENCH_PLANNING:-$(dirname "$0")/../build-bench/bench/bench_planning}
"$bin" --benchmark_filter='^BM_(ScanChunks|PartitionRecords)/' "$@"
for mode in 0 1 2; do
    "$bin" --benchmark_filter="^BM_PlanRanges/.*/mode:$mode\$" "$@"
done
"$bin" --benchmark_filter='^BM_(Pread|Mapping|Window)Floor/' "$@"
