#!/usr/bin/env bash
# Makes the data of the compressed-file benchmarks into
# $VORLANE_BENCH_DIR/compressed (default /var/tmp/vorlane-bench/compressed),
# when missing:
#   logs-1g.jsonl              1 GiB of JSON log lines (seeded, the same every time)
#   logs-1g.jsonl.gz           gzip -6 (one member)
#   logs-1g.jsonl.bgz          bgzip (BGZF blocks of 64 KiB)
#   logs-1g.jsonl.pz.zst       pzstd -3 -p 2 (frames without their content size)
#   logs-1g.jsonl.frames.zst   16 MiB pieces, each a file through zstd -3 (frames
#                              with their content size), concatenated
#   logs-1g.jsonl.frames.half-0.zst, .half-1.zst
#                              its first 32 frames and its last 32, byte for byte:
#                              the two-core floor of `zstd -dc | wc -l` side by side
set -euo pipefail
DIR=${VORLANE_BENCH_DIR:-/var/tmp/vorlane-bench}/compressed
FILE=$DIR/logs-1g.jsonl
mkdir -p "$DIR"
# The lines stop at the last whole line under 1 GiB, a few bytes short of it.
if [ ! -f "$FILE" ] || [ "$(stat -c %s "$FILE")" -lt $(((1 << 30) - 4096)) ]; then
  echo "making $FILE" >&2
  /usr/bin/python3 - "$FILE.tmp" <<'PY'
import random, sys
random.seed(25)
levels = ["INFO"] * 8 + ["WARN", "ERROR"]
paths = ["/api/v1/items", "/api/v1/users", "/login", "/static/app.js", "/health", "/api/v2/search"]
agents = ["curl/7.88", "Mozilla/5.0 (X11; Linux x86_64)", "python-requests/2.28", "Go-http-client/1.1"]
limit = 1 << 30
with open(sys.argv[1], "w") as out:
    size = 0
    t = 1700000000.0
    while size < limit:
        lines = []
        for _ in range(4096):
            t += random.random() * 0.01
            lines.append('{"ts":%.3f,"level":"%s","path":"%s","status":%d,"ms":%d,"user":%d,"agent":"%s"}\n'
                         % (t, random.choice(levels), random.choice(paths), random.choice((200, 200, 200, 404, 500)),
                            random.randint(1, 900), random.randint(1, 10 ** 6), random.choice(agents)))
        block = "".join(lines)
        if size + len(block) > limit:
            block = block[:limit - size]
            block = block[:block.rfind("\n") + 1]
            if not block:
                break
        out.write(block)
        size += len(block)
PY
  mv "$FILE.tmp" "$FILE"
  rm -f "$FILE".*
fi
[ -f "$FILE.gz" ] || { gzip -6 -c "$FILE" > "$FILE.gz.tmp" && mv "$FILE.gz.tmp" "$FILE.gz"; }
[ -f "$FILE.bgz" ] || { bgzip -@ 2 -c "$FILE" > "$FILE.bgz.tmp" && mv "$FILE.bgz.tmp" "$FILE.bgz"; }
[ -f "$FILE.pz.zst" ] || { pzstd -q -3 -p 2 -c "$FILE" > "$FILE.pz.zst.tmp" && mv "$FILE.pz.zst.tmp" "$FILE.pz.zst"; }
if [ ! -f "$FILE.frames.zst" ] || [ ! -f "$FILE.frames.half-1.zst" ]; then
  # zstd records a frame's content size only when it reads a file (not a
  # pipe), so the pieces are files.
  pieces=$(mktemp -d "$DIR/pieces.XXXXXX")
  split -b 16M -a 3 "$FILE" "$pieces/p_"
  i=0
  for p in "$pieces"/p_*; do
    zstd -q -3 -c "$p" >> "$FILE.frames.half-$((i < 32 ? 0 : 1)).zst.tmp"
    i=$((i + 1))
  done
  cat "$FILE.frames.half-0.zst.tmp" "$FILE.frames.half-1.zst.tmp" > "$FILE.frames.zst.tmp"
  rm -rf "$pieces"
  mv "$FILE.frames.half-0.zst.tmp" "$FILE.frames.half-0.zst"
  mv "$FILE.frames.half-1.zst.tmp" "$FILE.frames.half-1.zst"
  mv "$FILE.frames.zst.tmp" "$FILE.frames.zst"
fi
ls -l "$FILE"*
