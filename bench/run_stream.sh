#!/usr/bin/env bash
# Times `vorlane run -` on a stream (the 1 GiB file of short lines of
# run_fanout.sh, piped in by `cat` from the page cache) beside its peers,
# all commands side by side in each round, and prints the medians as the
# Markdown table of bench/README.md.
#
#   bench/run_stream.sh                 # 5 rounds
#   ROUNDS=9 bench/run_stream.sh
#
# Environment: VORLANE (the command; default build-bench/tools/vorlane,
# built here when missing), VORLANE_BENCH_DIR (data; default
# /var/tmp/vorlane-bench), ROUNDS (default 5, at least 5).
#
# Jobs and commands, each checked against the expected count or sum:
#   - `wc -l` (the pipe is the work): `cat | wc -l` is the yardstick;
#     vorlane run -j2 (a worker per block) and --round-robin beside
#     parallel --pipe -j2 --block 32M and its --round-robin;
#   - an awk sum (the CPU is the work): the same, beside the floor of two
#     processes on pre-split halves;
#   - --csv on 1 GiB of CSV whose quoted fields hold line feeds, against the
#     line stream of the same size: its cut costs the difference. Records
#     are counted by Python's csv module in every worker, and the sum is
#     checked against one parse of the whole file (outside the timing);
#   - peak memory of vorlane run -j2 on a stream of 6 GiB made by a
#     generator (no file), and on `zcat` of a gzip file, with their
#     answers checked; and, since blocks held in pipes are not in that
#     figure, the bytes a producer gets rid of while both workers wait.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/rounds.sh

ROUNDS=${ROUNDS:-5}
[ "$ROUNDS" -ge 5 ] || { echo "ROUNDS must be at least 5" >&2; exit 2; }
DIR=${VORLANE_BENCH_DIR:-/var/tmp/vorlane-bench}
VORLANE=${VORLANE:-build-bench/tools/vorlane}
FILE=$DIR/lines-1g.csv
CSV=$DIR/quoted-1g.csv
PY=/usr/bin/python3

# ---- Tools and data -----------------------------------------------------------
command -v parallel >/dev/null || scripts/install-deps.sh parallel
[ -x /usr/bin/time ] || scripts/install-deps.sh time
if [ ! -x "$VORLANE" ]; then
  cmake --preset bench >/dev/null
  cmake --build build-bench --target vorlane_cli >/dev/null
fi
VORLANE=$(cd "$(dirname "$VORLANE")" && pwd)/$(basename "$VORLANE")
# The lines, the halves and the job scripts are those of the fan-out bench.
if [ ! -f "$FILE" ] || [ ! -f "$DIR/half-1" ] || [ ! -x "$DIR/job-awk" ]; then
  echo "making the fan-out bench's data first" >&2
  ROUNDS=5 VORLANE=$VORLANE bench/run_fanout.sh > /dev/null
fi
if [ ! -f "$CSV" ]; then
  echo "making $CSV (1 GiB of CSV, one record in 1000 with quoted line feeds)" >&2
  # A 1 MiB block of records written by Python's csv module, repeated.
  "$PY" - "$DIR/block-q.csv" <<'EOF'
import csv, random, sys
random.seed(23)
with open(sys.argv[1], "w", newline="") as f:
    w = csv.writer(f)
    size = 0
    while size < 1 << 20:
        note = "a, b\nand \"c\"" if random.random() < 0.001 else "plain text"
        row = [random.randrange(10**6), "x" * random.randrange(2, 20), note, random.randrange(1000)]
        w.writerow(row)
        size = f.tell()
EOF
  : > "$CSV.tmp"
  for _ in $(seq 1024); do cat "$DIR/block-q.csv"; done >> "$CSV.tmp"
  mv "$CSV.tmp" "$CSV"
  rm -f "$DIR/block-q.csv"
fi
cat > "$DIR/job-csv" <<'EOF'
#!/usr/bin/python3
import csv, sys
print(sum(1 for _ in csv.reader(sys.stdin)))
EOF
chmod +x "$DIR/job-csv"
cat "$FILE" "$CSV" "$DIR"/half-* > /dev/null # warm

# ---- Commands -------------------------------------------------------------------
names=() commands=() kinds=()
add() { names+=("$1"); kinds+=("$2"); commands+=("$3"); }
for job in wc awk; do
  J="$DIR/job-$job"
  [ $job = wc ] && add "\`cat | wc -l\`" $job "cat '$FILE' | '$J'"
  add "\`cat | vorlane run -j2 -\`" $job "cat '$FILE' | '$VORLANE' run -j2 - -- '$J'"
  add "\`cat | parallel --pipe -j2 --block 32M\`" $job \
      "cat '$FILE' | parallel --pipe -j2 --block 32M '$J'"
  add "\`cat | vorlane run -j2 --round-robin -\`" $job \
      "cat '$FILE' | '$VORLANE' run -j2 --round-robin - -- '$J'"
  add "\`cat | parallel --pipe -j2 --round-robin --block 32M\`" $job \
      "cat '$FILE' | parallel --pipe -j2 --round-robin --block 32M '$J'"
  [ $job = awk ] && add "floor: two processes on pre-split halves" $job \
      "'$J' '$DIR/half-0' & '$J' '$DIR/half-1' & wait"
done
# The cut's own cost on CSV: the same job (wc -l) on the line stream and the
# CSV stream, --no-header so that both give their bytes alone.
add "\`cat lines | vorlane run -j2 -\`, wc -l" csvcut "cat '$FILE' | '$VORLANE' run -j2 - -- '$DIR/job-wc'"
add "\`cat csv | vorlane run -j2 --csv --no-header -\`, wc -l" csvcut \
    "cat '$CSV' | '$VORLANE' run -j2 --csv --no-header - -- '$DIR/job-wc'"

expected_wc=$(wc -l < "$FILE")
expected_awk=$("$DIR/job-awk" "$FILE")
expected_csv_lines=$(wc -l < "$CSV")
want_of() {
  case "${kinds[$1]}:${commands[$1]}" in
    awk:*) echo "$expected_awk" ;;
    csvcut:*quoted-1g*) echo "$expected_csv_lines" ;;
    *) echo "$expected_wc" ;;
  esac
}
time_rounds "$ROUNDS"

out=$(mktemp)
timing=$(mktemp)
trap 'rm -f "$out" "$timing"' EXIT
echo
echo "| job | command | wall s | vs first | CPU s | vs first |"
echo "| --- | --- | ---: | ---: | ---: | ---: |"
for job in wc awk csvcut; do
  base="" base_cpu=""
  for i in "${!commands[@]}"; do
    [ "${kinds[$i]}" = $job ] || continue
    # The yardstick: cat | wc -l, the awk floor, the line stream.
    if [ -z "$base" ] || [[ "${names[$i]}" == floor* ]]; then
      base=$(echo "${times[$i]}" | median)
      base_cpu=$(echo "${cpu[$i]}" | median)
    fi
  done
  for i in "${!commands[@]}"; do
    [ "${kinds[$i]}" = $job ] || continue
    m=$(echo "${times[$i]}" | median)
    c=$(echo "${cpu[$i]}" | median)
    printf "| %s | %s | %.2f | %.2fx | %.2f | %.2fx |\n" "$job" "${names[$i]}" \
      "$m" "$(echo "$m / $base" | bc -l)" "$c" "$(echo "$c / $base_cpu" | bc -l)"
  done
done

# ---- Exact CSV records, long streams, memory ----------------------------------
want_records=$("$PY" -c 'import csv, sys; print(sum(1 for _ in csv.reader(open(sys.argv[1], newline=""))))' "$CSV")
got_records=$(cat "$CSV" | "$VORLANE" run -j2 --csv --no-header --block 64M - -- "$DIR/job-csv" | total)
echo
echo "CSV records: one parse $want_records, sum over the stream's blocks $got_records"
[ "$want_records" = "$got_records" ] || { echo "CSV record counts differ" >&2; exit 1; }

# Peak RSS of vorlane itself (the largest process /usr/bin/time waited for
# is vorlane: its workers are small) on a 6 GiB generated stream.
gen() { yes 'a line of forty bytes, over and over ..' | head -c $((6 << 30)); }
rss_of() { /usr/bin/time -f %M -o "$timing" bash -c "$1" > "$out"; tail -1 "$timing"; }
export -f gen
rss_gen=$(rss_of "gen | '$VORLANE' run -j2 - -- wc -l")
[ "$(total < "$out")" = "$(( (6 << 30) / 40 ))" ] || { echo "wrong count on the generated stream" >&2; exit 1; }
rss_gen_rr=$(rss_of "gen | '$VORLANE' run -j2 --round-robin - -- wc -l")
gzip -1 -c "$FILE" > "$DIR/lines-1g.csv.gz.tmp" && mv "$DIR/lines-1g.csv.gz.tmp" "$DIR/lines-1g.csv.gz"
rss_zcat=$(rss_of "zcat '$DIR/lines-1g.csv.gz' | '$VORLANE' run -j2 - -- '$DIR/job-wc'")
[ "$(total < "$out")" = "$expected_wc" ] || { echo "wrong count through zcat" >&2; exit 1; }
echo "Peak RSS (KiB): 6 GiB generated stream ${rss_gen} (round-robin ${rss_gen_rr}),"
echo "zcat of the 1 GiB file ${rss_zcat}; bound for -j2 and 32 MiB blocks: $(( (4 * 32 + 8) * 1024 ))."

# Blocks held in pipes are the kernel's pages, not in vorlane's RSS: what
# is held anywhere is what a producer has written that no worker has read.
# The workers wait 8 s before reading; after 5 s the producer tells how
# much it got rid of: the blocks in flight plus the stream's own pipe.
held_of() {
  "$PY" - "$VORLANE" "$@" <<'PYEOF'
import signal, subprocess, sys, time
producer = subprocess.Popen([sys.executable, "-c",
    "import os, signal\n"
    "n = 0\n"
    "def stop(*_):\n"
    "    os.write(2, b'%d' % n)\n"
    "    os._exit(0)\n"
    "signal.signal(signal.SIGTERM, stop)\n"
    "line = b'x' * 39 + b'\\n'\n"
    "while True:\n"
    "    n += os.write(1, line * 4096)\n"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
run = subprocess.Popen([sys.argv[1], "run", "-j2", *sys.argv[2:], "-", "--", "sh", "-c",
                        "sleep 8; cat > /dev/null"], stdin=producer.stdout,
                       stdout=subprocess.DEVNULL)
producer.stdout.close()
time.sleep(5)
producer.send_signal(signal.SIGTERM)
written = int(producer.stderr.read())
producer.wait()
run.send_signal(signal.SIGTERM)
run.wait()
print(written // 1024)
PYEOF
}
held=$(held_of)
held_rr=$(held_of --round-robin)
echo "Held while both workers wait (KiB; blocks anywhere and the stream's pipe): ${held}"
echo "(round-robin ${held_rr}); bound $(( (4 * 32 + 8) * 1024 ))."
echo "file $(stat -c %s "$FILE") bytes, $ROUNDS rounds, $(nproc) CPUs."
