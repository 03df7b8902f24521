"""What the tests of the `vorlane` command share: the command (path in VORLANE_CLI), the
test case that gives each test a folder, and the files and readers the tests use.

The expected ranges are worked out by hand from the planning rules; larger generated files
are checked for the properties every plan must have (chunks tile the file, `chunk` prints
exactly the planned bytes). `run` is checked against `wc -l` and the file's own bytes."""

import csv
import io
import json
import os
import pty
import resource
import signal
import socket
import subprocess
import tempfile
import time
import sys
import unittest

CLI = os.environ.get("VORLANE_CLI", "")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))

import traced_reads  # noqa: E402

# Sanitizer builds reserve terabytes of address space: no address-space limit.
SANITIZED = os.environ.get("VORLANE_CLI_SANITIZED", "") not in ("", "0", "OFF")


# 14 bytes: records of 2, 3, 4 and 5 bytes.
LINES = b"a\nbb\nccc\ndddd\n"


# 10 bytes: CRLF records, the last one unterminated.
CRLF = b"ab\r\ncd\r\nef"


def run(*args, cwd=None, stdin=subprocess.DEVNULL, env=None):
    proc = subprocess.run([CLI, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                          stdin=stdin, env=env)
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


def tsv(rows):
    return "".join("%d\t%d\t%d\t%d\n" % (i, s, e, e - s) for i, (s, e) in enumerate(rows)).encode()


def generated_records(count):
    """Lines of varying length, so boundaries fall at irregular offsets."""
    return b"".join(b"%d,%s\n" % (i, b"x" * (i * 7919 % 61)) for i in range(count))


def process_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def process_state(pid):
    """The state letter of /proc/PID/stat; None once the process is gone.
    An orphan may wait as a zombie for a parent that never reaps it: gone
    as far as a run is concerned."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None
    return None if state in ("Z", "X") else state


def wait_until(condition, seconds=10):
    """Polls `condition` until it holds or `seconds` pass; returns it."""
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


def signal_mask_field(pid, name):
    """A signal set of /proc/PID/status (SigBlk, SigIgn) as an integer."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1], 16)
    raise AssertionError("no %s in /proc/%d/status" % (name, pid))


# The signals this test run was started with ignored (make and ninja, for
# one, leave some ignored for what they start), which every process it
# starts inherits and a run passes on. Python ignores SIGPIPE and SIGXFSZ
# for itself and gives its children the defaults back.
INHERITED_IGNORED = signal_mask_field(os.getpid(), "SigIgn") & ~(
    (1 << (signal.SIGPIPE - 1)) | (1 << (signal.SIGXFSZ - 1)))


@unittest.skipUnless(CLI, "VORLANE_CLI is not set")
class CliTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def plan_rows(self, path, *options):
        rc, out, err = run("plan", path, *options)
        self.assertEqual((rc, err), (0, ""), options)
        rows = []
        for line in out.decode().splitlines():
            index, start, end, length = map(int, line.split("\t"))
            self.assertEqual((index, end - start), (len(rows), length), line)
            rows.append((start, end))
        return rows


def csv_records(data):
    return list(csv.reader(io.StringIO(data.decode(), newline="")))


def quoted_csv(count, quote=b'"'):
    """A header with a quoted line feed, then records whose quoted fields
    hold line feeds, commas, CRLF and doubled quotes."""
    q = quote
    rows = [q + b"id\nnumber" + q + b",text\n"]
    for i in range(count):
        text = [b"plain", q + b"two\nlines" + q, q + b"a, " + q + q + b"b" + q + q + b"\r\nc" + q,
                q + b"\n" * (i % 5) + q, b""][i % 5]
        rows.append(b"%d,%s\n" % (i, text))
    return b"".join(rows)


def reader_records(pieces, **fmtparams):
    """Python's csv.reader (non-strict) on each of `pieces` (bytes); a UTF-8
    byte-order mark is not part of the first field, as pandas and
    'utf-8-sig' read it."""
    return [list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline=""), **fmtparams))
            for data in pieces]


# Runs in a process of its own: pandas would grow this one, and the peak
# memory that processes started from it report with it.
PANDAS_PARSES = """
import io, json, sys, pandas
request = json.load(sys.stdin)
parses = []
for piece in request["pieces"]:
    try:
        frame = pandas.read_csv(io.BytesIO(piece.encode("latin-1")), header=None, dtype=str,
                                keep_default_na=False, **request["kwargs"])
        parses.append(frame.values.tolist())
    except pandas.errors.EmptyDataError:  # a piece of comment lines only
        parses.append([])
json.dump(parses, sys.stdout)
"""


def pandas_records(pieces, **kwargs):
    """pandas.read_csv of each of `pieces` (bytes), every field a string, no
    header row."""
    request = json.dumps({"pieces": [p.decode("latin-1") for p in pieces], "kwargs": kwargs})
    proc = subprocess.run([sys.executable, "-c", PANDAS_PARSES], input=request.encode(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return json.loads(proc.stdout)


def csv_table(count, record):
    """`count` records from `record(i)`, bytes."""
    return b"".join(record(i) for i in range(count))


def terminal_screen(stream):
    """The lines a terminal shows after `stream`, following carriage
    returns, line feeds and the erase-to-end-of-line sequence."""
    lines = [b""]
    column = 0
    i = 0
    while i < len(stream):
        if stream.startswith(b"\033[K", i):
            lines[-1] = lines[-1][:column]
            i += 3
            continue
        byte = stream[i:i + 1]
        if byte == b"\r":
            column = 0
        elif byte == b"\n":
            lines.append(b"")
            column = 0
        else:
            line = lines[-1].ljust(column)
            lines[-1] = line[:column] + byte + line[column + 1:]
            column += 1
        i += 1
    return lines
