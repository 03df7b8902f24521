#!/usr/bin/env bash
# Times `vorlane run` beside its peers on a generated 1 GiB file of short
# lines, all commands side by side in each round, and prints the medians as
# the Markdown table of bench/README.md.
#
#   bench/run_fanout.sh                 # 5 rounds
#   ROUNDS=9 bench/run_fanout.sh
#
# Environment: VORLANE (the command; default build-bench/tools/vorlane,
# built here when missing), VORLANE_BENCH_DIR (data; default
# /var/tmp/vorlane-bench), ROUNDS (default 5, at least 5).
#
# Two jobs: `wc -l` (the pipe is the work) and an awk that sums a column
# (the CPU is the work), each through
#   - vorlane run -j2 -n 2 FILE -- JOB
#   - vorlane run --no-stdin, each worker reading its own range with
#     `vorlane chunk --range`
#   - split -n l/2 --filter=JOB
#   - parallel --pipepart -j2 --block -1 -a FILE JOB
#   - JOB alone on the whole file
#   - the floor of this machine: JOB on two pre-split halves at once.
# Every output is checked against the expected count or sum, so a fast
# wrong answer cannot pass.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/rounds.sh

ROUNDS=${ROUNDS:-5}
[ "$ROUNDS" -ge 5 ] || { echo "ROUNDS must be at least 5" >&2; exit 2; }
DIR=${VORLANE_BENCH_DIR:-/var/tmp/vorlane-bench}
VORLANE=${VORLANE:-build-bench/tools/vorlane}
FILE=$DIR/lines-1g.csv

# ---- Tools ------------------------------------------------------------------
command -v parallel >/dev/null || scripts/install-deps.sh parallel
if [ ! -x "$VORLANE" ]; then
  cmake --preset bench >/dev/null
  cmake --build build-bench --target vorlane_cli >/dev/null
fi
VORLANE=$(cd "$(dirname "$VORLANE")" && pwd)/$(basename "$VORLANE")
[ -x /usr/bin/time ] || scripts/install-deps.sh time

# ---- Data -------------------------------------------------------------------
mkdir -p "$DIR"
if [ ! -f "$FILE" ] || [ "$(stat -c %s "$FILE")" -lt $((1 << 30)) ]; then
  echo "making $FILE (1 GiB of lines 'id,name,amount' of 8 to 40 bytes)" >&2
  # One 1 MiB block of random short CSV lines, repeated: quick to make,
  # and the same every time.
  awk 'BEGIN { srand(7); size = 0;
               while (size < 1048576) {
                 line = sprintf("%d,%s,%d", int(rand() * 1000000),
                                substr("xxxxxxxxxxxxxxxxxxx", 1, 2 + int(rand() * 18)),
                                int(rand() * 1000));
                 print line; size += length(line) + 1 } }' > "$DIR/block.csv"
  : > "$FILE.tmp"
  for _ in $(seq 1024); do cat "$DIR/block.csv"; done >> "$FILE.tmp"
  mv "$FILE.tmp" "$FILE"
  rm -f "$DIR/block.csv" "$DIR"/half-*
fi
# The floor's two halves: the same line-aligned split that vorlane plans.
if [ ! -f "$DIR/half-1" ]; then
  {
    read -r _ s0 e0 _
    read -r _ s1 e1 _
  } < <("$VORLANE" plan "$FILE" -n 2)
  "$VORLANE" chunk "$FILE" --range "$s0:$e0" > "$DIR/half-0"
  "$VORLANE" chunk "$FILE" --range "$s1:$e1" > "$DIR/half-1"
fi
cat "$FILE" "$DIR"/half-* > /dev/null # warm: every command reads from the page cache

# ---- Commands ---------------------------------------------------------------
# Each job is a small script, so that every command runs the very same
# thing (the extra `sh` costs every one of them the same millisecond).
cat > "$DIR/job-wc" <<'EOF'
#!/bin/sh
exec wc -l "$@"
EOF
cat > "$DIR/job-awk" <<'EOF'
#!/bin/sh
exec awk -F, '{ s += $3 } END { printf "%.0f\n", s }' "$@"
EOF
for job in wc awk; do
  cat > "$DIR/range-$job" <<EOF
#!/bin/sh
"$VORLANE" chunk "\$VORLANE_FILE" --range "\$VORLANE_START:\$VORLANE_END" | "$DIR/job-$job"
EOF
done
chmod +x "$DIR"/job-* "$DIR"/range-*

names=() commands=() kinds=()
add() { names+=("$1"); kinds+=("$2"); commands+=("$3"); }
for job in wc awk; do
  J="$DIR/job-$job"
  add "\`vorlane run -j2 -n 2\`" $job "'$VORLANE' run -j2 -n 2 '$FILE' -- '$J'"
  add "\`vorlane run -j2 -n 2 --no-stdin\`, workers \`chunk --range\`" $job \
      "'$VORLANE' run -j2 -n 2 --no-stdin '$FILE' -- '$DIR/range-$job'"
  add "\`split -n l/2 --filter\`" $job "split -n l/2 --filter='$J' '$FILE'"
  add "\`parallel --pipepart -j2 --block -1\`" $job "parallel --pipepart -j2 --block -1 -a '$FILE' '$J'"
  add "one process, whole file" $job "'$J' '$FILE'"
  add "floor: two processes on pre-split halves" $job "'$J' '$DIR/half-0' & '$J' '$DIR/half-1' & wait"
done

# The right answers: the line count and the column's sum.
expected_wc=$(wc -l < "$FILE")
expected_awk=$("$DIR/job-awk" "$FILE")

want_of() { if [ "${kinds[$1]}" = awk ]; then echo "$expected_awk"; else echo "$expected_wc"; fi; }
time_rounds "$ROUNDS"

# Peak memory of `vorlane run` (the process and its waited-for workers).
rss() { /usr/bin/time -f %M bash -c "exec $1" 2>&1 >/dev/null | tail -1; }
rss_wc=$(rss "'$VORLANE' run -j2 -n 2 '$FILE' -- '$DIR/job-wc'")
rss_awk=$(rss "'$VORLANE' run -j2 -n 2 '$FILE' -- '$DIR/job-awk'")

echo
echo "| job | command | wall s | vs floor | CPU s | vs floor |"
echo "| --- | --- | ---: | ---: | ---: | ---: |"
for job in wc awk; do
  floor="" floor_cpu=""
  for i in "${!commands[@]}"; do
    if [ "${kinds[$i]}" = $job ] && [[ "${names[$i]}" == floor* ]]; then
      floor=$(echo "${times[$i]}" | median)
      floor_cpu=$(echo "${cpu[$i]}" | median)
    fi
  done
  for i in "${!commands[@]}"; do
    [ "${kinds[$i]}" = $job ] || continue
    m=$(echo "${times[$i]}" | median)
    c=$(echo "${cpu[$i]}" | median)
    printf "| %s | %s | %.2f | %.2fx | %.2f | %.2fx |\n" \
      "$([ $job = wc ] && echo 'wc -l' || echo 'awk sum')" "${names[$i]}" \
      "$m" "$(echo "$m / $floor" | bc -l)" "$c" "$(echo "$c / $floor_cpu" | bc -l)"
  done
done
echo
echo "Peak RSS of \`vorlane run\` and its workers: ${rss_wc} KiB (wc -l), ${rss_awk} KiB (awk);"
echo "file $(stat -c %s "$FILE") bytes, $ROUNDS rounds, $(nproc) CPUs."
