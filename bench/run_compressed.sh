#!/usr/bin/env bash
# The goals of compressed files, measured side by side on the files of
# bench/make_compressed_data.sh (1 GiB of JSON lines as gzip, BGZF, pzstd
# and sized zstd frames):
#   1. the gzip index: its build time beside `gzip -dc FILE > /dev/null`,
#      and its size beside the compressed file;
#   2. planning 8 and 1,000 partitions: every read of the compressed file
#      counted (strace), and the time of 1,000;
#   3. `vorlane run -j2 -n 2 FILE -- wc -l` beside `zcat FILE | wc -l`
#      (`zstd -dc` for zstd), and for the sized zstd frames beside the floor
#      of two cores: `zstd -dc | wc -l` on each half of the file, side by
#      side. Every count is checked.
#
# The timed commands run one after the other in each round, all of them in
# every round (bench/rounds.sh); the tables give the medians of the rounds
# (wall and processor time).
#
#   bench/run_compressed.sh
#   ROUNDS=9 bench/run_compressed.sh
#
# Environment: VORLANE_LIBRARY (default build/libvorlane.so), VORLANE (the
# command; default build/tools/vorlane), VORLANE_BENCH_DIR, ROUNDS (default
# 7, at least 3).
set -euo pipefail
cd "$(dirname "$0")/.."
DIR=${VORLANE_BENCH_DIR:-/var/tmp/vorlane-bench}/compressed
FILE=$DIR/logs-1g.jsonl
ROUNDS=${ROUNDS:-7}
[ "$ROUNDS" -ge 3 ] || { echo "ROUNDS must be at least 3" >&2; exit 2; }
PY=/usr/bin/python3
export VORLANE_LIBRARY=$(realpath "${VORLANE_LIBRARY:-build/libvorlane.so}")
export PYTHONPATH=$PWD/bindings/python
VORLANE=$(realpath "${VORLANE:-build/tools/vorlane}")
CALLS=$PWD/bench/compressed_calls.py
. bench/rounds.sh
[ -x /usr/bin/time ] || scripts/install-deps.sh time
bench/make_compressed_data.sh >/dev/null

for f in "$FILE".*; do cat "$f" > /dev/null; done  # warm the page cache
export XDG_CACHE_HOME=$DIR/cache
for suffix in gz pz.zst; do
  "$VORLANE" run -j2 -n 2 "$FILE.$suffix" -- true  # the command's index, made once
done
"$PY" "$CALLS" index "$FILE.gz" "$DIR/gz.index"
"$PY" "$CALLS" index "$FILE.pz.zst" "$DIR/pz.index"
lines=$(wc -l < "$FILE")

# ---- Timed commands, side by side in every round ------------------------------
# add GROUP NAME COMMAND EXPECTED: EXPECTED is the total of what the
# command prints (empty: anything), checked every round.
names=() groups=() commands=() wants=()
add() { groups+=("$1"); names+=("$2"); commands+=("$3"); wants+=("$4"); }
add index-gz "gz: \`gzip -dc FILE > /dev/null\`" "gzip -dc '$FILE.gz' > /dev/null" ""
add index-gz "gz: the index (\`compressed_calls.py index\`)" "'$PY' '$CALLS' index '$FILE.gz' '$DIR/gz.index.again'" ""
add index-pz "pz.zst: \`zstd -dc FILE > /dev/null\`" "zstd -q -dc '$FILE.pz.zst' > /dev/null" ""
add index-pz "pz.zst: the index (frame output offsets)" "'$PY' '$CALLS' index '$FILE.pz.zst' '$DIR/pz.index.again'" ""
for suffix in gz bgz pz.zst frames.zst; do
  index=""
  [ "$suffix" = gz ] && index=$DIR/gz.index
  [ "$suffix" = pz.zst ] && index=$DIR/pz.index
  add "plan-$suffix" "$suffix: plan 1,000 (\`compressed_calls.py plan\`)" "'$PY' '$CALLS' plan '$FILE.$suffix' 1000 $index" 1000
done
for suffix in gz bgz pz.zst frames.zst; do
  case $suffix in *zst) cat="zstd -q -dc" ;; *) cat="zcat" ;; esac
  # Names are Markdown table cells: their pipes are escaped.
  add "run-$suffix" "$suffix: \`$cat FILE \\| wc -l\`" "$cat '$FILE.$suffix' | wc -l" "$lines"
  if [ "$suffix" = frames.zst ]; then
    add "run-$suffix" "floor: \`$cat HALF \\| wc -l\` on each half, side by side" \
        "{ $cat '$FILE.frames.half-0.zst' | wc -l & $cat '$FILE.frames.half-1.zst' | wc -l & wait; }" "$lines"
  fi
  add "run-$suffix" "$suffix: \`vorlane run -j2 -n 2 FILE -- wc -l\`" \
      "'$VORLANE' run -j2 -n 2 '$FILE.$suffix' -- wc -l" "$lines"
done

want_of() { echo "${wants[$1]}"; }
time_rounds "$ROUNDS"
cmp -s "$DIR/gz.index" "$DIR/gz.index.again" || { echo "the gzip index differs between builds" >&2; exit 1; }

# table GROUP...: one row per command of the groups, each against the first
# command of its group (the peer), and against a floor where there is one.
table() {
  echo "| command | wall s | processor s | against the first | against the floor |"
  echo "| --- | ---: | ---: | ---: | ---: |"
  for group in "$@"; do
    local base="" floor=""
    for i in "${!commands[@]}"; do
      [ "${groups[$i]}" = "$group" ] || continue
      local m
      m=$(echo "${times[$i]}" | median)
      local against="" against_floor=""
      if [ -z "$base" ]; then base=$m; else against=$(printf "%.2fx" "$(echo "$m / $base" | bc -l)"); fi
      if [[ "${names[$i]}" == floor* ]]; then
        floor=$m
      elif [ -n "$floor" ]; then
        against_floor=$(printf "%.2fx" "$(echo "$m / $floor" | bc -l)")
      fi
      printf "| %s | %.2f | %.2f | %s | %s |\n" "${names[$i]}" "$m" "$(echo "${cpu[$i]}" | median)" \
        "$against" "$against_floor"
    done
  done
}

echo "## 1. The gzip index"
echo "index of $FILE.gz: $(stat -c %s "$DIR/gz.index") bytes for $(stat -c %s "$FILE.gz") compressed" \
     "($($PY -c "import sys; print('%.3f %%' % (100 * int(sys.argv[1]) / int(sys.argv[2])))" \
          "$(stat -c %s "$DIR/gz.index")" "$(stat -c %s "$FILE.gz")"))"
echo
echo "Each pair: the decompressor, then the index (Python's start included)."
table index-gz index-pz

echo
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
echo
table plan-gz plan-bgz plan-pz.zst plan-frames.zst

echo
echo "## 3. vorlane run -j2 -n 2 FILE -- wc -l (the index in the cache)"
table run-gz run-bgz run-pz.zst run-frames.zst
