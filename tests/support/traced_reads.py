"""The reads a program makes of one file, seen through strace: for the tests
that hold a plan to one pass over its file, through the command and through
Python. Standard library only."""

import os
import re
import shutil
import subprocess
import tempfile

STRACE = shutil.which("strace")

# With -y each descriptor is followed by <the path it has open>; with -s 0
# the buffers print as ""..., so nothing of the file's bytes gets in the way.
_CALL = re.compile(r'^(?:\d+ +)?(read|pread64|readv|preadv|preadv2)\((\d+)<(.*?)>, (.*)\) += (-?\d+)')


def unavailable():
    """Why the reads cannot be traced here (no strace, or no ptrace in a
    container), or None when they can."""
    if STRACE is None:
        return "strace is not installed"
    proc = subprocess.run([STRACE, "-o", os.devnull, "true"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    if proc.returncode != 0:
        lines = proc.stderr.decode(errors="replace").strip().splitlines()
        return "strace cannot trace here: " + (lines[0] if lines else "exit %d" % proc.returncode)
    return None


def reads_of(path, argv, env=None):
    """Runs argv (and any process it starts) under strace. Returns its exit
    status, its standard output and error, and the reads that returned bytes
    of `path`: (offset, bytes) for positional reads, (None, bytes) for reads
    at the descriptor's position."""
    target = os.path.realpath(path)
    # A sanitizer's leak check cannot run under ptrace and fails the program
    # at exit; the other checks still run.
    env = dict(os.environ if env is None else env)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    with tempfile.NamedTemporaryFile(prefix="strace-") as log:
        proc = subprocess.run(
            [STRACE, "-f", "-y", "-s", "0", "-o", log.name,
             "-e", "trace=read,pread64,readv,preadv,preadv2", *argv],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
        with open(log.name, encoding="utf-8", errors="replace") as lines:
            trace = lines.read().splitlines()
    reads = []
    for line in trace:
        found = _CALL.match(line)
        if found is None or found.group(3) != target:
            continue
        call, args, result = found.group(1), found.group(4), int(found.group(5))
        if result <= 0:
            continue
        offset = None
        if call == "preadv2":  # the flags come after the offset
            offset = int(args.rsplit(", ", 2)[1])
        elif call.startswith("p"):
            offset = int(args.rsplit(", ", 1)[1])
        reads.append((offset, result))
    return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace"), reads


def overlaps(reads):
    """Pairs of positional reads that cover a byte twice."""
    spans = sorted((offset, offset + length) for offset, length in reads if offset is not None)
    return [(a, b) for a, b in zip(spans, spans[1:]) if b[0] < a[1]]
