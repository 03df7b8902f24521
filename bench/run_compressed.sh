#!/usr/bin/env bash
# The goals of compressed files, measured side by side on the files of
# bench/make_compressed_data.sh (1 GiB of JSON lines as gzip, BGZF, pzstd
# and sized zstd frames):
#   1. the gzip index: its build time beside `gzip -dc FILE > /dev/null`
#      (farm-bench, paired runs), and its size beside the compressed file;
#   2. planning 1,000 partitions: every read of the compressed file counted
#      (strace), and the time;
#   3. `vorlane run -j2 -n 2 FILE -- wc -l` beside `zcat FILE | wc -l`
#      (`zstd -dc` for zstd), when the command takes compressed files.
#
#   bench/run_compressed.sh
#
# Environment: VORLANE_LIBRARY (default build/libvorlane.so), VORLANE (the
# command; default build/tools/vorlane), VORLANE_BENCH_DIR, RUNS (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
DIR=${VORLANE_BENCH_DIR:-/var/tmp/vorlane-bench}/compressed
FILE=$DIR/logs-1g.jsonl
RUNS=${RUNS:-5}
PY=/usr/bin/python3
export VORLANE_LIBRARY=$(realpath "${VORLANE_LIBRARY:-build/libvorlane.so}")
export PYTHONPATH=$PWD/bindings/python
VORLANE=${VORLANE:-build/tools/vorlane}
CALLS=$PWD/bench/compressed_calls.py
bench/make_compressed_data.sh >/dev/null

for f in "$FILE".*; do cat "$f" > /dev/null; done  # warm the page cache

echo "## 1. The gzip index"
$PY "$CALLS" index "$FILE.gz" "$DIR/gz.index"
$PY "$CALLS" index "$FILE.pz.zst" "$DIR/pz.index"
echo "index of $FILE.gz: $(stat -c %s "$DIR/gz.index") bytes for $(stat -c %s "$FILE.gz") compressed" \
     "($($PY -c "import sys; print('%.3f %%' % (100 * int(sys.argv[1]) / int(sys.argv[2])))" \
          "$(stat -c %s "$DIR/gz.index")" "$(stat -c %s "$FILE.gz")"))"
farm-bench -n "$RUNS" --timeout 900 --vs "sh -c 'gzip -dc $FILE.gz > /dev/null'" \
  -- $PY "$CALLS" index "$FILE.gz" "$DIR/gz.index.again"
farm-bench -n "$RUNS" --timeout 900 --vs "sh -c 'zstd -q -dc $FILE.pz.zst > /dev/null'" \
  -- $PY "$CALLS" index "$FILE.pz.zst" "$DIR/pz.index.again"

echo "## 2. Planning 8 and 1,000 partitions"
$PY - "$FILE" "$DIR" "$CALLS" <<'PY'
import os, subprocess, sys
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "support"))
import traced_reads
file, folder, calls = sys.argv[1:4]
print("| file | compressed | index | partitions | reads of the file | bytes read | share of the file |")
print("| --- | ---: | ---: | ---: | ---: | ---: | ---: |")
for suffix, index in (("gz", "gz.index"), ("bgz", None), ("pz.zst", "pz.index"), ("frames.zst", None)):
    for n in ("8", "1000"):
        path = "%s.%s" % (file, suffix)
        argv = [sys.executable, calls, "plan", path, n] + ([os.path.join(folder, index)] if index else [])
        rc, out, err, reads = traced_reads.reads_of(path, argv)
        assert rc == 0, err
        size = os.path.getsize(path)
        total = sum(length for _, length in reads)
        print("| %s | %d MiB | %s | %s | %d | %d | %.2f %% |" % (
            suffix, size >> 20, "yes" if index else "no", n, len(reads), total, 100.0 * total / size))
PY
for suffix in gz bgz pz.zst frames.zst; do
  index=""
  [ "$suffix" = gz ] && index=$DIR/gz.index
  [ "$suffix" = pz.zst ] && index=$DIR/pz.index
  echo "plan 1000 of $suffix:"
  farm-bench -n "$RUNS" -- $PY "$CALLS" plan "$FILE.$suffix" 1000 $index
done

echo "## 3. vorlane run -j2 -n 2 FILE -- wc -l"
if [ -x "$VORLANE" ]; then
  export XDG_CACHE_HOME=$DIR/cache
  for suffix in gz bgz pz.zst frames.zst; do
    case $suffix in *zst) cat="zstd -q -dc" ;; *) cat="zcat" ;; esac
    "$VORLANE" run -j2 -n 2 "$FILE.$suffix" -- wc -l > /dev/null  # makes the index once
    echo "$suffix:"
    farm-bench -n "$RUNS" --timeout 900 --vs "sh -c '$cat $FILE.$suffix | wc -l'" \
      -- "$VORLANE" run -j2 -n 2 "$FILE.$suffix" -- wc -l
  done
fi
