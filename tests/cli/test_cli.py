"""Runs the built `vorlane` command (path in VORLANE_CLI) on small files.

The expected ranges are worked out by hand from the planning rules; larger
generated files are checked for the properties every plan must have (chunks
tile the file, `chunk` prints exactly the planned bytes). `run` is checked
against `wc -l` and the file's own bytes.
"""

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


class PlanOutput(CliTest):
    CASES = [
        # name, content, options, expected (start, end) rows
        ("fixed", LINES, ["--fixed", "4"], [(0, 4), (4, 8), (8, 12), (12, 14)]),
        ("fixed with =", LINES, ["--fixed=4"], [(0, 4), (4, 8), (8, 12), (12, 14)]),
        ("fixed as -b", LINES, ["-b", "4"], [(0, 4), (4, 8), (8, 12), (12, 14)]),
        ("fixed K suffix", b"z" * 3000, ["--fixed", "1K"], [(0, 1024), (1024, 2048), (2048, 3000)]),
        ("fixed larger than file", LINES, ["--fixed", "18446744073709551615"], [(0, 14)]),
        ("target size", LINES, ["--target-size", "5"], [(0, 9), (9, 14)]),
        ("target size pattern", CRLF, ["--target-size", "1", "--delimiter", r"\r\n"],
         [(0, 4), (4, 8), (8, 10)]),
        ("target size pattern -t", CRLF, ["--target-size", "1", "-t", r"\r\n"],
         [(0, 4), (4, 8), (8, 10)]),
        ("partitions", LINES, ["--partitions", "3"], [(0, 5), (5, 9), (9, 14)]),
        ("partitions as -n", LINES, ["-n", "3"], [(0, 5), (5, 9), (9, 14)]),
        ("partitions as -n3", LINES, ["-n3"], [(0, 5), (5, 9), (9, 14)]),
        ("partitions with leading zeros", LINES, ["-n", "0" * 40 + "3"], [(0, 5), (5, 9), (9, 14)]),
        ("partitions abbreviated", LINES, ["--part=3"], [(0, 5), (5, 9), (9, 14)]),
        ("partitions mmap", LINES, ["--partitions", "3", "--source", "mmap"], [(0, 5), (5, 9), (9, 14)]),
        ("partitions windowed", LINES, ["--partitions", "3", "--source", "windowed", "--window", "64K"],
         [(0, 5), (5, 9), (9, 14)]),
        ("partitions pread", LINES, ["--partitions", "2", "--source", "pread"], [(0, 9), (9, 14)]),
        ("partitions pattern", CRLF, ["--partitions", "2", "--delimiter", r"\r\n"], [(0, 8), (8, 10)]),
        ("partitions pattern pread", CRLF,
         ["--partitions", "2", "--delimiter", r"\r\n", "--source", "pread"], [(0, 8), (8, 10)]),
        ("more partitions than records", b"aaaaaaaa\nb\n", ["--partitions", "4"], [(0, 9), (9, 11)]),
    ]

    def test_tsv_and_json_give_the_expected_ranges(self):
        for name, content, options, expected in self.CASES:
            with self.subTest(name):
                path = self.write("input.txt", content)
                rc, out, err = run("plan", path, *options)
                self.assertEqual((rc, err, out), (0, "", tsv(expected)))
                rc, out, err = run("plan", path, *options, "--format", "json")
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(json.loads(out), [
                    {"index": i, "start": s, "end": e, "length": e - s}
                    for i, (s, e) in enumerate(expected)])

    def test_file_after_double_dash_may_start_with_a_dash(self):
        path = self.write("-lines.txt", LINES)
        rc, out, err = run("plan", "--fixed", "7", "--", os.path.basename(path), cwd=self.dir)
        self.assertEqual((rc, err, out), (0, "", tsv([(0, 7), (7, 14)])))

    def test_empty_file_has_no_chunks(self):
        path = self.write("empty.txt", b"")
        for options in (["--fixed", "4"], ["--target-size", "4"], ["--partitions", "3"],
                        ["--partitions", "3", "--source", "pread"]):
            with self.subTest(options=options):
                self.assertEqual(run("plan", path, *options), (0, b"", ""))
                self.assertEqual(run("plan", path, *options, "--format", "json"), (0, b"[]\n", ""))

    def test_rows_stream_in_bounded_memory(self):
        # 8 Mi rows of a fixed plan: about 230 MB of text and 128 MB as an
        # array of ranges. Streamed, the command needs the mapping and one
        # output block; `tail` checks that every row came out.
        size = 8 << 20
        path = os.path.join(self.dir, "sparse.bin")
        with open(path, "wb") as f:
            f.truncate(size)
        limit = 128 << 20

        def limit_memory():
            if not SANITIZED:
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        plan = subprocess.Popen([CLI, "plan", path, "--fixed", "1"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=limit_memory)
        tail = subprocess.Popen(["tail", "-n", "1"], stdin=plan.stdout, stdout=subprocess.PIPE)
        plan.stdout.close()
        last = tail.communicate()[0]
        _, status, usage = os.wait4(plan.pid, 0)
        err = plan.stderr.read()
        plan.stderr.close()
        self.assertEqual((os.waitstatus_to_exitcode(status), err), (0, b""))
        self.assertEqual(last, b"%d\t%d\t%d\t1\n" % (size - 1, size - 1, size))
        # ru_maxrss is in KiB: far below the text or the range array.
        self.assertLess(usage.ru_maxrss * 1024, 96 << 20)

    def test_first_rows_come_before_the_plan_is_printed(self):
        # `head -1` gets its row and leaves; the command then ends on the
        # closed pipe instead of formatting millions of rows first.
        path = os.path.join(self.dir, "sparse.bin")
        with open(path, "wb") as f:
            f.truncate(64 << 20)
        proc = subprocess.run(["sh", "-c", '"$0" plan "$1" --fixed 1 | head -n 1', CLI, path],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"0\t0\t1\t1\n", b""))


class DelimiterEscapes(CliTest):
    # Each delimiter must decode to exactly these bytes: the file holds two
    # records ending in them, so any other decoding finds no boundary.
    CASES = [
        (r"\n", b"\n"), (r"\r", b"\r"), (r"\t", b"\t"), (r"\0", b"\0"), ("\\\\", b"\\"),
        (r"\x1e", b"\x1e"), (r"\xFF", b"\xff"), (r"\r\n", b"\r\n"), ("||", b"||"),
        (r"a\x00b", b"a\0b"),
        # Octal as printf reads it: up to three digits.
        (r"\012", b"\n"), (r"\15\12", b"\r\n"), (r"\101", b"A"), (r"\377", b"\xff"),
        (r"\0012", b"\x012"), (r"\08", b"\x008"),
    ]

    def test_escapes_decode_to_the_delimiter_bytes(self):
        for text, delimiter in self.CASES:
            with self.subTest(text):
                n = len(delimiter)
                path = self.write("input.bin", b"wxyz" + delimiter + b"uv" + delimiter + b"s")
                rows = self.plan_rows(path, "--target-size", "1", "--delimiter", text)
                self.assertEqual(rows, [(0, 4 + n), (4 + n, 6 + 2 * n), (6 + 2 * n, 7 + 2 * n)])


class ChunkBytes(CliTest):
    OPTIONS = [
        ["--fixed", "64K"],
        ["--target-size", "40000"],
        ["--target-size", "30000", "--delimiter", r"x\n"],
        ["--partitions", "5"],
        ["--partitions", "4", "--delimiter", r"1,"],
        ["--partitions", "5", "--source", "mmap"],
        ["--partitions", "5", "--source", "windowed", "--window", "64K"],
        ["--partitions", "5", "--source", "pread"],
    ]

    def test_chunks_and_ranges_are_the_planned_bytes(self):
        content = generated_records(6000)  # about 200 KiB: several 64 KiB windows
        path = self.write("records.csv", content)
        for options in self.OPTIONS:
            with self.subTest(options=options):
                rows = self.plan_rows(path, *options)
                self.assertGreater(len(rows), 1)
                pieces = []
                for index, (start, end) in enumerate(rows):
                    rc, out, err = run("chunk", path, *options, "--index", str(index))
                    self.assertEqual((rc, err), (0, ""))
                    self.assertEqual(out, content[start:end], index)
                    self.assertEqual(run("chunk", path, "--range", "%d:%d" % (start, end)),
                                     (0, content[start:end], ""))
                    pieces.append(out)
                self.assertEqual(b"".join(pieces), content)

    def test_range_limits(self):
        path = self.write("lines.txt", LINES)
        self.assertEqual(run("chunk", path, "--range", "0:14"), (0, LINES, ""))
        self.assertEqual(run("chunk", path, "--range", "14:14"), (0, b"", ""))
        self.assertEqual(run("chunk", path, "--range", "5:5"), (0, b"", ""))
        # Numbers are read whole, whatever their length.
        zeros = "0" * 40
        self.assertEqual(run("chunk", path, "--range", "%s5:%s10" % (zeros, zeros)), (0, LINES[5:10], ""))
        self.assertEqual(run("chunk", path, "--range", "3:15"),
                         (1, b"", "vorlane: --range: END 15 is past the end of %s (14 bytes)\n" % path))

    def test_index_past_the_plan(self):
        path = self.write("lines.txt", LINES)
        # A plan of --fixed or --target-size has no "planned" count to fall
        # short of: an index past it is an error.
        for options in (["--fixed", "4"], ["--target-size", "100"]):
            with self.subTest(options=options):
                count = len(self.plan_rows(path, *options))
                rc, out, err = run("chunk", path, *options, "--index", str(count))
                self.assertEqual((rc, out), (1, b""))
                self.assertEqual(err.count("\n"), 1)
                self.assertIn("has %d chunk" % count, err)
        # -n 9 over 4 records: partitions 4 to 8 exist, and are empty.
        for options in (["-n", "9"], ["-n", "9", "--source", "pread"]):
            with self.subTest(options=options):
                self.assertEqual(len(self.plan_rows(path, *options)), 4)
                self.assertEqual(run("chunk", path, *options, "--index", "3"), (0, b"dddd\n", ""))
                for index in ("4", "8"):
                    self.assertEqual(run("chunk", path, *options, "--index", index), (0, b"", ""))
        # The same fan-out with xargs: every worker succeeds, every line is
        # counted once.
        pipeline = ('seq 0 8 | xargs -I{} "$0" chunk "$1" -n 9 --index {} | wc -l')
        proc = subprocess.run(["sh", "-c", pipeline, CLI, path], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        self.assertEqual((proc.returncode, proc.stdout.strip(), proc.stderr), (0, b"4", b""))


class UsageErrors(CliTest):
    def test_each_usage_error_exits_2_with_one_line_naming_the_option_as_typed(self):
        f = self.write("lines.txt", LINES)
        cases = [
            ([], "missing command"),
            (["frobnicate"], "frobnicate"),
            (["--bogus"], "--bogus"),
            (["help", "frobnicate"], "frobnicate"),
            (["plan", f], "-n (--partitions), --target-size, --fixed"),
            (["plan", "--fixed", "4"], "FILE"),
            (["plan", f, f, "--fixed", "4"], "unexpected argument"),
            # Two planning options: both named, as typed.
            (["plan", f, "--fixed", "4", "--partitions", "2"], "--partitions cannot be combined with --fixed"),
            (["plan", f, "-n", "2", "--fixed", "3"], "--fixed cannot be combined with -n"),
            (["plan", f, "-b", "3", "--target-size", "3"], "--target-size cannot be combined with -b"),
            (["plan", f, "--fixed", "4", "--fixed", "5"], "--fixed: given more than once"),
            (["plan", f, "-n", "4", "--partitions", "5"], "--partitions: given more than once"),
            (["plan", f, "--fixed"], "--fixed: missing value"),
            (["plan", f, "-n"], "-n: missing value"),
            (["plan", f, "--fixed", "4", "--bogus", "1"], "--bogus: unknown option"),
            (["plan", f, "--fixed", "4", "-x"], "-x: unknown option"),
            (["plan", f, "--p", "4"], "--p: ambiguous option"),
            (["plan", f, "--fixed", "abc"], "--fixed"),
            (["plan", f, "--fixed", ""], "--fixed"),
            (["plan", f, "--fixed", "-1"], "--fixed"),
            (["plan", f, "--fixed", "1.5"], "--fixed"),
            (["plan", f, "--fixed", "2KB"], "--fixed"),
            (["plan", f, "--fixed", "K"], "--fixed"),
            # Zero means nothing useful anywhere; it is refused, as typed.
            (["plan", f, "--fixed", "0"], "--fixed: must be at least 1"),
            (["plan", f, "-b", "0K"], "-b: must be at least 1"),
            (["plan", f, "--target-size", "0"], "--target-size: must be at least 1"),
            (["plan", f, "-n", "0"], "-n: must be at least 1"),
            (["plan", f, "--partitions", "0", "--source", "pread"], "--partitions: must be at least 1"),
            (["plan", f, "--target-size", "18446744073709551616"], "--target-size"),
            (["plan", f, "--target-size", "16777216T"], "--target-size"),
            (["plan", f, "--partitions", "2K"], "--partitions"),
            (["plan", f, "-n", "2", "--delimiter", r"\q"], "--delimiter: unknown escape"),
            (["plan", f, "-n", "2", "-t", r"\q"], "-t: unknown escape"),
            (["plan", f, "-n", "2", "--delimiter", r"\400"], "--delimiter: octal"),
            (["plan", f, "-n", "2", "--delimiter", ""], "--delimiter"),
            (["plan", f, "-n", "2", "--delimiter", "ab\\"], "--delimiter"),
            (["plan", f, "-n", "2", "--delimiter", r"\x4"], "--delimiter"),
            (["plan", f, "-n", "2", "--delimiter", r"\xg0"], "--delimiter"),
            (["plan", f, "--fixed", "4", "--delimiter", ","], "--delimiter: --fixed chunks ignore"),
            (["plan", f, "--target-size", "4", "--source", "pread"], "--source"),
            (["plan", f, "-n", "4", "--source", "mmapp"], "--source"),
            (["plan", f, "-n", "4", "--window", "64K"], "--window"),
            (["plan", f, "-n", "4", "--source", "pread", "--window", "64K"], "--window"),
            (["plan", f, "-n", "4", "--source", "windowed", "--window", "lots"], "--window"),
            (["plan", f, "-n", "2", "--source", "windowed", "--window", "1K"], "--window: '1K' is below"),
            (["plan", f, "-n", "2", "--source", "windowed", "--window", "65535"], "--window"),
            (["plan", f, "--fixed", "4", "--format", "xml"], "--format"),
            (["plan", f, "--fixed", "4", "--index", "0"], "--index: not an option of 'vorlane plan'"),
            (["plan", f, "-n", "2", "-j", "2"], "-j: not an option of 'vorlane plan'"),
            (["chunk", f, "--fixed", "4"], "--index"),
            (["chunk", f, "--fixed", "4", "--index", "-1"], "--index"),
            (["chunk", f, "--fixed", "4", "--index", "0", "--format", "json"], "--format"),
            (["chunk", f, "-n", "4", "--index", "4"], "--index 4 is past -n 4"),
            (["chunk", f, "--range", "3"], "--range: '3' is not START:END"),
            (["chunk", f, "--range", "5:3"], "--range: END 3 is before START 5"),
            (["chunk", f, "--range", "a:3"], "--range"),
            (["chunk", f, "--range", "0" * 40 + "x:3"], "--range"),
            (["chunk", f, "--range", "18446744073709551616:18446744073709551617"], "--range"),
            (["run", "-j", "0" * 40 + "1x", f, "--", "true"], "-j"),
            (["run", "-n", "1", "-j", "18446744073709551616", f, "--", "true"], "-j"),
            (["chunk", f, "--range", "0:3", "-n", "2"], "--range cannot be combined with -n"),
            (["chunk", f, "--range", "0:3", "--index", "0"], "--range cannot be combined with --index"),
            (["run", f, "--", "cat"], "-n (--partitions), --target-size"),
            (["run", "-n", "2", f], "missing COMMAND"),
            (["run", "-n", "2", f, "--"], "missing COMMAND"),
            (["run", "-n", "2"], "missing FILE"),
            (["run", "-n", "2", "--", "cat"], "-n: standard input is read as a stream"),
            (["run", "-n", "2", f, f, "--", "cat"], "unexpected argument"),
            (["run", "--fixed", "2", f, "--", "cat"], "--fixed: not an option of 'vorlane run'"),
            (["run", "-n", "0", f, "--", "cat"], "-n: must be at least 1"),
            (["run", "-n", "2", "-j", "x", f, "--", "cat"], "-j"),
            (["run", "-n", "2", "--header", "--no-stdin", f, "--", "cat"], "--header cannot be combined"),
            (["run", "-n", "2", "--bogus", f, "--", "cat"], "--bogus: unknown option"),
            # CSV records end at line feeds outside quotes, and are counted.
            (["plan", f, "--csv", "-n", "2", "--delimiter", ","], "--csv cannot be combined with --delimiter"),
            (["plan", f, "-t", ";", "-n", "2", "--csv"], "--csv cannot be combined with -t"),
            (["plan", f, "--csv", "--fixed", "4"], "--csv cannot be combined with --fixed"),
            (["chunk", f, "--csv", "-b", "4", "--index", "0"], "--csv cannot be combined with -b"),
            (["plan", f, "--target-size", "4", "--csv"], "--csv cannot be combined with --target-size"),
            (["run", "--csv", "--target-size", "4", f, "--", "cat"], "--csv cannot be combined with --target-size"),
            (["plan", f, "-n", "2", "--quote", "'"], "--quote: only --csv"),
            (["plan", f, "-n", "2", "--csv", "--quote", "ab"], "--quote: 'ab' is not one byte"),
            (["plan", f, "-n", "2", "--csv", "--quote", ""], "--quote: must not be empty"),
            (["plan", f, "-n", "2", "--csv", "--quote", r"\q"], "--quote: unknown escape"),
            (["plan", f, "-n", "2", "--csv", "--quote", "'", "--quote", "'"], "--quote: given more than once"),
            (["chunk", f, "--range", "0:3", "--csv"], "--range cannot be combined with --csv"),
            (["chunk", f, "--range", "0:3", "--sep", ";"], "--range cannot be combined with --sep"),
            # One CSV rule; the dialect is the reader's rule's alone.
            (["plan", f, "-n", "2", "--csv", "--csv-rfc4180"], "--csv-rfc4180 cannot be combined with --csv"),
            (["plan", f, "--csv-rfc4180", "--fixed", "4"], "--csv-rfc4180 cannot be combined with --fixed"),
            (["run", "--csv-rfc4180", "-t", ";", "-n", "2", f, "--", "cat"], "--csv-rfc4180 cannot be combined with -t"),
            (["plan", f, "-n", "2", "--escape", r"\\"], "--escape: only --csv has a CSV dialect"),
            (["plan", f, "-n", "2", "--no-doublequote"], "--no-doublequote: only --csv"),
            (["plan", f, "-n", "2", "--csv-rfc4180", "--comment", "#"],
             "--comment: only --csv reads it (--csv-rfc4180 counts quotes alone)"),
            (["plan", f, "-n", "2", "--csv", "--sep", ";;"], "--sep: ';;' is not one byte"),
            (["plan", f, "-n", "2", "--csv", "--line-end", r"\r\n"], "--line-end: '\\r\\n' is not one byte"),
            (["plan", f, "-n", "2", "--csv", "--escape", r"\q"], "--escape: unknown escape"),
            (["plan", f, "-n", "2", "--csv", "--sep", r"\t", "--sep", ";"], "--sep: given more than once"),
            # Dialects no reader has: bytes that collide, CR or LF inside records.
            (["plan", f, "-n", "2", "--csv", "--sep", '"'], "--sep: the same byte as the default of --quote"),
            (["run", "-n", "2", "--csv", "--quote", ",", f, "--", "cat"], "--quote: the same byte as the default of --sep"),
            (["plan", f, "-n", "2", "--csv", "--escape", ","], "--escape: the same byte as the default of --sep"),
            (["chunk", f, "-n", "2", "--index", "0", "--csv", "--escape", "#", "--comment", r"\x23"],
             "--comment: the same byte as --escape"),
            (["plan", f, "-n", "2", "--csv", "--line-end", ";", "--sep", ";"], "--line-end: the same byte as --sep"),
            (["plan", f, "-n", "2", "--csv", "--sep", r"\r"], "--sep: cannot be CR or LF"),
            (["plan", f, "-n", "2", "--csv", "--comment", r"\n", "--source", "pread"], "--comment: cannot be CR or LF"),
            (["plan", f, "-n", "2", "--csv", "--quote", r"\012"], "--quote: cannot be CR or LF"),
        ]
        for args, named in cases:
            with self.subTest(args=args[:1] + args[2:]):
                rc, out, err = run(*args)
                self.assertEqual((rc, out), (2, b""), err)
                self.assertTrue(err.startswith("vorlane: "), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn(named, err)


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


class CsvPlans(CliTest):
    """--csv: every partition parses, as CSV, into whole records of the
    file, in order; `run --csv` puts the (quote-aware) header first."""

    def test_every_partition_parses_into_the_files_records(self):
        content = quoted_csv(400)
        path = self.write("quoted.csv", content)
        whole = csv_records(content)
        # Cutting at every line feed would split records of this file.
        line_rows = self.plan_rows(path, "-n", "9")
        self.assertNotEqual(sum((csv_records(content[s:e]) for s, e in line_rows), []), whole)
        plans = []
        for source in ([], ["--source", "mmap"], ["--source", "windowed", "--window", "64K"],
                       ["--source", "pread"]):
            with self.subTest(source=source):
                rows = self.plan_rows(path, "--csv", "-n", "9", *source)
                self.assertEqual(len(rows), 9)
                self.assertEqual(sum((csv_records(content[s:e]) for s, e in rows), []), whole)
                plans.append(rows)
                rc, out, err = run("chunk", path, "--csv", "-n", "9", "--index", "4", *source)
                self.assertEqual((rc, out, err), (0, content[rows[4][0]:rows[4][1]], ""))
        self.assertEqual([plans[0]] * len(plans), plans)

    def test_another_quote_byte(self):
        content = quoted_csv(200, quote=b"'")
        path = self.write("single.csv", content)
        whole = list(csv.reader(io.StringIO(content.decode(), newline=""), quotechar="'"))
        for quote in ("'", r"\x27", r"\047"):
            with self.subTest(quote=quote):
                rows = self.plan_rows(path, "--csv", "--quote", quote, "-n", "7")
                parts = [list(csv.reader(io.StringIO(content[s:e].decode(), newline=""), quotechar="'"))
                         for s, e in rows]
                self.assertEqual(sum(parts, []), whole)
        # With the default quote, the single quotes are plain bytes: line partitioning.
        self.assertEqual(self.plan_rows(path, "--csv", "-n", "7"), self.plan_rows(path, "-n", "7"))

    def test_run_gives_every_worker_the_header_then_whole_records(self):
        content = quoted_csv(300)
        path = self.write("quoted.csv", content)
        whole = csv_records(content)
        # Each worker prints its input as one JSON line of CSV records.
        script = ("import csv, json, sys; "
                  "print(json.dumps(list(csv.reader(open(0, newline='')))))")
        for extra in ([], ["--header"]):
            with self.subTest(extra=extra):
                rc, out, err = run("run", "-k", "--csv", *extra, "-n", "6", path, "--",
                                   "/usr/bin/python3", "-c", script)
                self.assertEqual((rc, err), (0, ""))
                parts = [json.loads(line) for line in out.decode().splitlines()]
                self.assertEqual(len(parts), 6)
                self.assertTrue(all(part[0] == whole[0] for part in parts), parts[1][:1])
                self.assertEqual(parts[0] + sum((part[1:] for part in parts[1:]), []), whole)
        # Workers that read their own range get no header from us.
        script = 'exec "$0" chunk "$VORLANE_FILE" --range "$VORLANE_START:$VORLANE_END"'
        self.assertEqual(run("run", "-k", "--csv", "--no-stdin", "-n", "6", path, "--", "sh", "-c",
                             script, CLI), (0, content, ""))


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


class CsvAsReadersReadIt(CliTest):
    """plan --csv cuts where csv.reader and pandas end a record: on every file
    of the table, for every n and every way of planning, the partitions'
    parses concatenate to the whole file's parse."""

    SOURCES = ([], ["--source", "mmap"], ["--source", "windowed", "--window", "64K"],
               ["--source", "pread"])
    COUNTS = (1, 2, 3, 7, 16)

    # name, content, options, parser of pieces of bytes into their records,
    # whether every n
    # gives n partitions (split points inside a long record or after an
    # unclosed quote give fewer).
    CASES = [
        ("bare quotes", csv_table(200, lambda i: [
            b"%d,5'10\",x\n" % i, b'%d,Int"l,y\n' % i, b"%d,6'2\",z\n" % i,
            b'%d,"two\nlines",z\n' % i][i % 4]),
         [], reader_records, True),
        ("backslash-escaped quotes", csv_table(200, lambda i: [
            b'%d,"say \\"hi\\"",x\n' % i, b'%d,"odd \\" quote\nacross",y\n' % i,
            b"%d,escaped\\\nline feed,z\n" % i][i % 3]),
         ["--escape", "\\\\"], lambda pieces: reader_records(pieces, escapechar="\\"), True),
        ("escapes without double quotes", csv_table(200, lambda i: [
            b'%d,"a""b\nc",x\n' % i, b'%d,"in \\"\nquotes",y\n' % i][i % 2]),
         ["--escape", "\\\\", "--no-doublequote"],
         lambda pieces: reader_records(pieces, escapechar="\\", doublequote=False), True),
        ("comment lines holding quotes", csv_table(200, lambda i: [
            b"# it's,\"draft\n", b'%d,"a#b\nc"\n' % i, b'%d,x # a note,"q\n' % i][i % 3]),
         ["--comment", "#"], lambda pieces: pandas_records(pieces, comment="#"), True),
        ("lone CR records", csv_table(200, lambda i: [
            b'%d,"a\rb",x\r' % i, b"%d,plain,y\r" % i][i % 2]),
         [], reader_records, True),
        ("CRLF records", csv_table(200, lambda i: [
            b'%d,"a\r\nb",x\r\n' % i, b"%d,plain,y\r\n" % i][i % 2]),
         [], reader_records, True),
        # The header's quoted field is long, so that split points fall in it.
        ("byte-order mark", b'\xef\xbb\xbf"' + b"col\n" * 150 + b'",v\n' + csv_table(
            150, lambda i: b'%d,"x\ny"\n' % i), [], reader_records, False),
        ("tab-separated", csv_table(200, lambda i: [
            b'%d\t"x\ty\nz"\tb\n' % i, b'%d\ta"b\tc\n' % i][i % 2]),
         ["--sep", r"\t"], lambda pieces: reader_records(pieces, delimiter="\t"), True),
        ("one line-end byte", csv_table(200, lambda i: [
            b'%d,"a;b",x;' % i, b"%d,new\nline,y;" % i][i % 2]),
         ["--line-end", ";"], lambda pieces: pandas_records(pieces, lineterminator=";"), True),
        ("unclosed quote", csv_table(100, lambda i: b'%d,"q\nq",x\n' % i) + b'7,"unclosed,x\n' +
         csv_table(100, lambda i: b"%d,after,y\n" % i), [], reader_records, False),
    ]

    def test_partitions_parse_as_the_whole_file(self):
        for name, content, options, parse, full in self.CASES:
            path = self.write("table.csv", content)
            plans = {}
            for n in self.COUNTS:
                with self.subTest(case=name, n=n):
                    by_source = [self.plan_rows(path, "--csv", *options, "-n", str(n), *source)
                                 for source in self.SOURCES]
                    self.assertEqual(by_source, [by_source[0]] * len(by_source))
                    rows = plans[n] = by_source[0]
                    self.assertEqual(rows[0][0], 0)
                    self.assertEqual(rows[-1][1], len(content))
                    if full:
                        self.assertEqual(len(rows), n)
            # One parse of the whole file and of every partition of every plan.
            pieces = [content] + [content[s:e] for n in plans for s, e in plans[n]]
            parses = parse(pieces)
            whole, at = parses[0], 1
            for n, rows in plans.items():
                with self.subTest(case=name, n=n):
                    self.assertEqual(sum(parses[at:at + len(rows)], []), whole)
                at += len(rows)
            if options:
                # The dialect options reach the planner: without them it
                # cuts elsewhere.
                with self.subTest(case=name, without=options):
                    self.assertNotEqual([self.plan_rows(path, "--csv", "-n", str(n)) for n in plans],
                                        list(plans.values()))

    def test_rfc4180_keeps_the_quote_parity_rule(self):
        # Records end at 8, 16, 20 and 24 for a reader; the bare quote makes
        # the parity rule end the first at the quoted line feed (11), and no
        # later line feed follows an even number of quotes.
        content = b"5'10\",x\n\"a\nb\",c\nd,e\nf,g\n"
        path = self.write("bare.csv", content)
        for source in self.SOURCES:
            with self.subTest(source=source):
                self.assertEqual(self.plan_rows(path, "--csv", "-n", "3", *source),
                                 [(0, 8), (8, 16), (16, 24)])
                self.assertEqual(self.plan_rows(path, "--csv-rfc4180", "-n", "3", *source),
                                 [(0, 11), (11, 24)])
                rc, out, err = run("chunk", path, "--csv-rfc4180", "-n", "3", "--index", "1", *source)
                self.assertEqual((rc, out, err), (0, content[11:], ""))
        # --quote goes with either rule.
        single = content.replace(b'"', b"|")
        path = self.write("single.csv", single)
        self.assertEqual(self.plan_rows(path, "--csv-rfc4180", "--quote", "|", "-n", "3"),
                         [(0, 11), (11, 24)])
        self.assertEqual(self.plan_rows(path, "--csv", "--quote", "|", "-n", "3"),
                         [(0, 8), (8, 16), (16, 24)])

    def test_run_puts_the_header_record_of_the_rule_first(self):
        body = csv_table(60, lambda i: b'%d,"x\ny"\n' % i)
        cases = [
            # options, content, header
            (["--csv"], b'\xef\xbb\xbf"id\nnumber",text\n' + body, b'\xef\xbb\xbf"id\nnumber",text\n'),
            (["--csv", "--sep", r"\t"], b'id\t"a\nb"\n' + body.replace(b",", b"\t"), b'id\t"a\nb"\n'),
            (["--csv"], b'a\'b"c,d\n"x\ny",z\n' + body, b'a\'b"c,d\n'),
            (["--csv-rfc4180"], b'a\'b"c,d\n"x\ny",z\n' + body, b'a\'b"c,d\n"x\n'),
            # pandas takes its column names past blank and comment lines:
            # they go first with the names.
            (["--csv", "--comment", "#"], b'# it\'s,"draft\n\r\n"id\n#",v\n' + body,
             b'# it\'s,"draft\n\r\n"id\n#",v\n'),
        ]
        for options, content, header in cases:
            with self.subTest(options=options, header=header):
                path = self.write("header.csv", content)
                rows = self.plan_rows(path, *options, "-n", "3")
                self.assertEqual(len(rows), 3)
                rc, out, err = run("run", "-k", *options, "-n", "3", path, "--", "cat")
                self.assertEqual((rc, err), (0, ""))
                s0, e0 = rows[0]
                expected = content[s0:e0] + b"".join(header + content[s:e] for s, e in rows[1:])
                self.assertEqual(out, expected)
        # Comment lines before the names that span partitions: the first
        # partition holds comments alone, and the worker whose partition
        # holds the names gets only the lines before it, once.
        content = b"# a comment line\n" * 40 + b"id,v\n" + body
        path = self.write("comments.csv", content)
        rows = self.plan_rows(path, "--csv", "--comment", "#", "-n", "3")
        self.assertEqual(len(rows), 3)
        self.assertLess(rows[1][0], content.index(b"id,v\n"))
        script = ("import json, sys, pandas\n"
                  "try:\n"
                  "    frame = pandas.read_csv(sys.stdin, comment='#', dtype=str)\n"
                  "    print(json.dumps([list(frame.columns), frame.values.tolist()]))\n"
                  "except pandas.errors.EmptyDataError:\n"
                  "    print(json.dumps([[], []]))\n")
        rc, out, err = run("run", "-k", "--csv", "--comment", "#", "-n", "3", path, "--",
                           "/usr/bin/python3", "-c", script)
        self.assertEqual((rc, err), (0, ""))
        parts = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual([names for names, _ in parts], [[], ["id", "v"], ["id", "v"]])
        self.assertEqual(sum((records for _, records in parts), []),
                         pandas_records([content], comment="#")[0][1:])


class PlanFromPathReadsOnce(CliTest):
    """plan --csv --source pread reads each byte of its file once: one
    planning call, into an array as large as the plan can be."""

    def test_each_byte_is_read_once(self):
        why = traced_reads.unavailable()
        if why:
            self.skipTest(why)
        # Several of the planner's 1 MiB windows; a quoted line feed in
        # every record, and records long enough to keep the plans short.
        content = b"".join(b'%d,"%s\n%s"\n' % (i, b"x" * (i % 900), b"y" * 500) for i in range(3000))
        path = self.write("big.csv", content)
        # Far more partitions than records: the array is sized by the file.
        for partitions in ("8", "1000000000"):
            with self.subTest(partitions=partitions):
                rc, out, err, reads = traced_reads.reads_of(
                    path, [CLI, "plan", path, "--csv", "-n", partitions, "--source", "pread"])
                self.assertEqual(rc, 0, err)
                rows = [tuple(map(int, line.split("\t")[1:3])) for line in out.decode().splitlines()]
                self.assertEqual((rows[0][0], rows[-1][1]), (0, len(content)))
                # The first bytes are read once more, on their own, to tell
                # a compressed file from a plain one.
                probe = (0, 18)
                self.assertIn(probe, reads)
                reads.remove(probe)
                self.assertEqual(traced_reads.overlaps(reads), [])
                total = sum(length for _, length in reads)
                # One pass up to the last boundary, and no further than the end.
                self.assertGreaterEqual(total, rows[-1][0])
                self.assertLessEqual(total, len(content) + 4096)


class CompressedFiles(CliTest):
    """plan, chunk and run take gzip, BGZF and zstd files as they take plain
    ones, in the files' output; each run worker gets its partition decoded
    by a process of its own."""

    WRITERS = {
        "gz": "gzip -c {in} > {out}",
        "bgz": "bgzip -c {in} > {out}",
        # zstd reading a pipe records no content size: planned through an
        # index, as pzstd's files are.
        "zst": "split -b 50000 {in} {out}.p_ && for p in {out}.p_*; do zstd -q -c < $p; done > {out}",
        "frames.zst": "split -b 50000 {in} {out}.p_ && for p in {out}.p_*; do zstd -q -c $p; done > {out}",
    }

    def setUp(self):
        super().setUp()
        self.content = b"".join(b'%d,"two\nlines"\n' % i if i % 9 == 0 else b"%d,%s\n" % (i, b"x" * (i % 70))
                                for i in range(30000))
        self.plain = self.write("records.csv", self.content)
        self.cache = os.path.join(self.dir, "cache")

    def compressed(self, suffix):
        out = "%s.%s" % (self.plain, suffix)
        command = self.WRITERS[suffix].replace("{in}", "'%s'" % self.plain).replace("{out}", "'%s'" % out)
        subprocess.run(command, shell=True, check=True)
        return out

    def test_plans_chunks_and_runs_match_the_decoded_file(self):
        for suffix in self.WRITERS:
            path = self.compressed(suffix)
            for options in (["-n", "5"], ["-n", "4", "--csv"]):
                with self.subTest(format=suffix, options=options):
                    common = options + ["--index-cache", self.cache]
                    self.assertEqual(self.plan_rows(path, *common), self.plan_rows(self.plain, *options))
                    rows = self.plan_rows(path, *common)
                    chunks = [run("chunk", path, *common, "--index", str(i)) for i in range(len(rows))]
                    self.assertTrue(all(rc == 0 and err == "" for rc, _, err in chunks), chunks[:1])
                    self.assertEqual(b"".join(out for _, out, _ in chunks), self.content)
                    header = ["--no-header"] if "--csv" in options else []
                    self.assertEqual(run("run", "-k", "-j", "2", *common, *header, path, "--", "cat"),
                                     (0, self.content, ""))
                    # The header goes first on every worker's input and
                    # chunk, as for the plain file.
                    for command, tail in ((["chunk", "--header", "--index", str(len(rows) - 1)], []),
                                          (["run", "-k", "--header"], ["--", "cat"])):
                        plain = run(*command, *options, self.plain, *tail)
                        self.assertEqual(plain[0], 0, plain)
                        self.assertEqual(run(*command, *common, path, *tail), plain)
        # Any range of the output, without a plan; the header line first.
        self.assertEqual(run("chunk", "%s.gz" % self.plain, "--range", "10:50"), (0, self.content[10:50], ""))
        first_line = self.content[:self.content.index(b"\n") + 1]
        self.assertEqual(run("chunk", "--header", "%s.gz" % self.plain, "--range", "5000:5050"),
                         (0, first_line + self.content[5000:5050], ""))

    def test_a_long_header_is_repeated_whole(self):
        # The header is looked for in windows of the output that grow from
        # 64 KiB: a CSV header record of 200 KiB (a quoted field over many
        # lines) that ends with "\r\n" just past a window's end.
        header = b'id,"' + b"a\n" * (100 * 1024) + b'"\r\n'
        self.content = header + b"".join(b"%d,x\r\n" % i for i in range(40000))
        self.plain = self.write("records.csv", self.content)
        for suffix in ("gz", "frames.zst"):
            path = self.compressed(suffix)
            with self.subTest(format=suffix):
                for command, tail in ((["chunk", "--csv", "--header", "-n", "3", "--index", "2"], []),
                                      (["run", "-k", "--csv", "-n", "3"], ["--", "cat"])):
                    plain = run(*command, self.plain, *tail)
                    self.assertEqual(plain[1].count(header), 1 if command[0] == "chunk" else 3)
                    self.assertEqual(run(*command, "--index-cache", self.cache, path, *tail), plain)

    def test_a_zstd_file_s_headers_are_read_once(self):
        # Sized frames plan from their headers alone, and frames without
        # their size through the index: either way each frame and block
        # header is read once (one partition: no frame is decoded).
        why = traced_reads.unavailable()
        if why:
            self.skipTest(why)
        for suffix in ("frames.zst", "zst"):
            path = self.compressed(suffix)
            with self.subTest(format=suffix):
                argv = [CLI, "plan", path, "-n", "1", "--index-cache", self.cache]
                self.assertEqual(run(*argv[1:])[0], 0)  # the index, when it needs one
                rc, out, err, reads = traced_reads.reads_of(path, argv)
                self.assertEqual(rc, 0, err)
                # Past the first frame's header (each call into the library
                # reads the first bytes again to tell the format, and the
                # first frame's header tells whether the file needs an
                # index), no byte is read twice.
                later = [offset for offset, _ in reads if offset > 0]
                self.assertGreater(len(later), 10)
                self.assertEqual(len(set(later)), len(later))

    def test_the_index_is_kept_once_or_not_at_all(self):
        path = self.compressed("gz")
        rows = self.plan_rows(path, "-n", "3", "--index-cache", self.cache)
        entries = os.listdir(self.cache)
        self.assertEqual(len(entries), 1)
        self.assertTrue(entries[0].endswith(".gzip.index"))
        self.assertEqual(self.plan_rows(path, "-n", "3", "--index-cache", self.cache), rows)
        other = os.path.join(self.dir, "other")
        self.assertEqual(self.plan_rows(path, "-n", "3", "--index-cache", other, "--no-index-cache"), rows)
        self.assertFalse(os.path.exists(other))
        # A range read checks its bytes against the index's next checkpoint
        # (not the rest of the member): it uses the index, and keeps it.
        self.assertEqual(run("chunk", "--range", "100:200", "--index-cache", other, path),
                         (0, self.content[100:200], ""))
        self.assertEqual(len(os.listdir(other)), 1)

    def test_a_damaged_partition_fails_its_worker_alone(self):
        path = self.compressed("bgz")
        rows = self.plan_rows(path, "-n", "4")
        with open(path, "r+b") as f:
            data = bytearray(f.read())
            # Inside the third partition's blocks: a byte of deflate data.
            blocks = [i for i in range(len(data) - 3) if data[i:i + 4] == b"\x1f\x8b\x08\x04"]
            middle = blocks[len(blocks) * 5 // 8]
            data[middle + 40] ^= 0xFF
            f.seek(0)
            f.write(data)
        rc, out, err = run("run", "-k", "-n", "4", path, "--", "wc", "-l")
        self.assertEqual(rc, 1, err)
        self.assertIn("compressed offset", err)
        self.assertEqual(len(out.split()), 3)

    def test_a_range_fails_when_the_block_holding_its_end_is_damaged(self):
        # BGZF blocks at level 0 store the output as it is, so a flipped
        # byte is noticed by nothing but its block's CRC-32: a range that
        # ends inside that block, before or after the byte, must check it.
        path = self.plain + ".l0.bgz"
        subprocess.run("bgzip -l 0 -c '%s' > '%s'" % (self.plain, path), shell=True, check=True)
        with open(path, "rb") as f:
            data = bytearray(f.read())
        flipped = 150000  # in the third block of 65280 bytes
        at = data.find(self.content[flipped:flipped + 32])
        self.assertGreater(at, 0)
        data[at] ^= 0x01
        with open(path, "wb") as f:
            f.write(data)
        for start, end in ((flipped - 20000, flipped + 1000), (flipped - 1000, flipped - 10)):
            with self.subTest(range=(start, end)):
                rc, out, err = run("chunk", "--range", "%d:%d" % (start, end), path)
                self.assertEqual(rc, 1, err)
                self.assertIn(" %s: checksum mismatch" % path, err)
        # A range that ends in an earlier block is whole and good.
        self.assertEqual(run("chunk", "--range", "1000:70000", path), (0, self.content[1000:70000], ""))

    def test_damaged_files_are_named_as_given(self):
        # The library is handed the command's own descriptor by a name of
        # the system's; every message must still name the file the user
        # typed, at each step that can meet the damage (the index, the
        # plan, a worker's decoder).
        damaged = {
            "gz": lambda data: data[:len(data) // 2],
            "bgz": lambda data: data[:len(data) // 2],
            "frames.zst": lambda data: data[:len(data) // 2],
            "zst": lambda data: data[:-3],
        }
        for suffix, damage in damaged.items():
            path = self.compressed(suffix)
            with open(path, "rb") as f:
                data = f.read()
            with open(path, "wb") as f:
                f.write(damage(data))
            for command in (["plan", "-n", "3"], ["chunk", "-n", "3", "--index", "2"],
                            ["run", "-n", "3"]):
                with self.subTest(format=suffix, command=command[0]):
                    tail = ["--", "wc", "-l"] if command[0] == "run" else []
                    rc, _, err = run(*command, "--no-index-cache", path, *tail)
                    self.assertEqual(rc, 1, err)
                    self.assertIn(" %s: " % path, err)
                    self.assertNotIn("/proc/", err)

    def test_no_decoder_outlives_the_run(self):
        # Each worker leaves a process holding its input pipe open without
        # reading it, so its decoder is still writing when the worker ends.
        # A subreaper adopts whatever the run leaves behind: its decoders
        # (named as the command) must all have been waited for by then.
        path = self.compressed("gz")
        script = r"""
import ctypes, os, subprocess, sys, time
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
rc = subprocess.run(sys.argv[1:]).returncode
time.sleep(0.3)
left = []
for pid in os.listdir("/proc"):
    try:
        with open("/proc/%s/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open("/proc/%s/comm" % pid) as f:
            name = f.read().strip()
    except OSError:
        continue
    if pid.isdigit() and int(fields[1]) == os.getpid():
        left.append(name)
        os.kill(int(pid), 9)
print(rc, " ".join(sorted(left)))
"""
        proc = subprocess.run([sys.executable, "-c", script, CLI, "run", "-n", "4", "-j", "2",
                               "--index-cache", self.cache, path, "--", "sh", "-c",
                               "sleep 5 <&0 & exit 0"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        rc, left = proc.stdout.decode().split(" ", 1)
        self.assertEqual(rc, "0", proc.stderr)
        # The workers' sleeps are adopted; no decoder is.
        self.assertEqual(left.split(), ["sleep"] * 4, proc.stderr)

    def test_a_range_read_starts_at_the_checkpoint_before_it(self):
        # A range known only by its offsets, near the end of a gzip file of
        # one member, decodes from the index's checkpoint before it (4 MiB of
        # output apart), not from the member's start: `chunk --range`, and
        # the workers of `run --no-stdin` that read their own range with it.
        why = traced_reads.unavailable()
        if why:
            self.skipTest(why)
        plain = os.path.join(self.dir, "numbers.txt")
        path = plain + ".gz"
        subprocess.run("seq 1 6500000 > '%s' && gzip -1 -c '%s' > '%s'" % (plain, plain, path),
                       shell=True, check=True)
        with open(plain, "rb") as f:
            content = f.read()
        self.assertGreater(len(content), 48 << 20)
        size = os.path.getsize(path)
        self.assertEqual(run("plan", path, "-n", "2", "--index-cache", self.cache)[0], 0)
        start, end = len(content) - (2 << 20), len(content) - (1 << 20)
        rc, out, err, reads = traced_reads.reads_of(
            path, [CLI, "chunk", path, "--range", "%d:%d" % (start, end), "--index-cache", self.cache])
        self.assertEqual(rc, 0, err)
        self.assertTrue(out == content[start:end])
        # The span before the range, the range, and on to the checkpoint
        # after it: three of the twelve spans at most.
        self.assertLess(sum(length for _, length in reads), size // 4)

        script = 'exec "$0" chunk "$VORLANE_FILE" --range "$VORLANE_START:$VORLANE_END" ' \
                 '--index-cache "$1" | wc -c'
        rc, out, err, reads = traced_reads.reads_of(
            path, [CLI, "run", "-n", "8", "-j", "2", "--no-stdin", "--index-cache", self.cache, path,
                   "--", "sh", "-c", script, CLI, self.cache])
        self.assertEqual(rc, 0, err)
        self.assertEqual(sum(map(int, out.split())), len(content))
        # Each worker reads about its eighth, and a span on either side of
        # it; from the member's start they would read 4.5 files in all.
        self.assertLess(sum(length for _, length in reads), 2 * size)

        # BGZF blocks and zstd frames, with their sizes or (through the
        # index) without: the unit before the range, from the headers.
        for suffix in ("bgz", "frames.zst", "zst"):
            with self.subTest(format=suffix):
                path = self.compressed(suffix)
                self.assertEqual(run("plan", path, "-n", "2", "--index-cache", self.cache)[0], 0)
                start, end = len(self.content) - 60000, len(self.content) - 1000
                rc, out, err, reads = traced_reads.reads_of(
                    path, [CLI, "chunk", path, "--range", "%d:%d" % (start, end),
                           "--index-cache", self.cache])
                self.assertEqual(rc, 0, err)
                self.assertTrue(out == self.content[start:end])
                self.assertLess(sum(length for _, length in reads), os.path.getsize(path) // 4)

    def test_any_number_of_partitions_plans_as_the_decoded_file(self):
        # As many partitions as the output has bytes, or more: one row per
        # line, each unit decoded once.
        self.content = b"".join(b"%d\n" % i for i in range(1, 30001))
        self.plain = self.write("lines.txt", self.content)
        for suffix in ("gz", "bgz", "frames.zst"):
            path = self.compressed(suffix)
            for n in ("100000", "1000000000000"):
                with self.subTest(format=suffix, n=n):
                    self.assertEqual(self.plan_rows(path, "-n", n, "--index-cache", self.cache),
                                     self.plan_rows(self.plain, "-n", n))

    def test_a_single_zstd_frame_is_refused_before_any_index(self):
        # zstd reading a pipe writes one frame without its size: planning it
        # would need an index, a whole decoding pass, made and kept first.
        path = self.plain + ".one.zst"
        subprocess.run("zstd -q -c < '%s' > '%s'" % (self.plain, path), shell=True, check=True)
        for command in (["plan", "-n", "4"], ["run", "-n", "4"]):
            with self.subTest(command=command[0]):
                tail = ["--", "wc", "-l"] if command[0] == "run" else []
                rc, out, err = run(*command, "--index-cache", self.cache, path, *tail)
                self.assertEqual(rc, 1, err)
                self.assertIn("%s: a zstd file of a single frame cannot be cut" % path, err)
                self.assertFalse(os.path.exists(self.cache) and os.listdir(self.cache))
        # One partition is the whole output: that one takes the index.
        self.assertEqual(self.plan_rows(path, "-n", "1", "--index-cache", self.cache),
                         [(0, len(self.content))])

    def test_what_compressed_files_refuse(self):
        path = self.compressed("gz")
        cases = [(["plan", path, "--target-size", "1K"], "partitions (-n) only"),
                 (["plan", path, "-n", "2", "--source", "pread"], "without --source")]
        for args, why in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertNotEqual(rc, 0)
                self.assertIn(why, err)
        packed = os.path.join(self.dir, "records.xz")
        subprocess.run("xz -c '%s' > '%s'" % (self.plain, packed), shell=True, check=True)
        rc, out, err = run("plan", packed, "-n", "2")
        self.assertEqual(rc, 1)
        self.assertIn("xz-compressed files are not supported", err)


class NamesResolveAsInTheLibrary(CliTest):
    """File names are bytes, opened as given; only when no file has the
    exact name, the name with its ill-formed UTF-8 replaced by U+FFFD opens,
    as in the library. So a name that plans also reads, in every command."""

    # A name, and the same name with each maximal ill-formed subpart replaced.
    NAMES = [
        (b"caf\xe9.txt", "caf\ufffd.txt"),  # Latin-1
        (b"\xe2\x82.txt", "\ufffd.txt"),  # a three-byte sequence cut short
        (b"\xed\xa0\x80.txt", "\ufffd\ufffd\ufffd.txt"),  # an encoded surrogate
        (b"\xc0\xaf-\xf0\x9f\x98.txt", "\ufffd\ufffd-\ufffd.txt"),  # overlong; a cut four-byte
    ]
    EXACT = b"the exact name\n"
    REPLACED = b"the replaced\nname\n"
    # Each writes the whole file (or its one-row plan).
    COMMANDS = [
        ["plan", "{}", "-n", "1"],
        ["plan", "{}", "-n", "1", "--source", "pread"],
        ["chunk", "{}", "-n", "1", "--index", "0"],
        ["chunk", "{}", "--fixed", "1M", "--index", "0"],
        ["run", "-k", "-n", "3", "{}", "--", "cat"],
        ["run", "-k", "-n", "3", "--no-stdin", "{}", "--", "sh", "-c",
         'exec "$0" chunk "$VORLANE_FILE" --range "$VORLANE_START:$VORLANE_END"', CLI],
    ]

    def outputs(self, path):
        for command in self.COMMANDS:
            args = [path if a == "{}" else a for a in command]
            proc = subprocess.run([CLI, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL)
            yield command, (proc.returncode, proc.stdout, proc.stderr)

    def expect_contents(self, path, content):
        for command, got in self.outputs(path):
            with self.subTest(command=command):
                out = tsv([(0, len(content))]) if command[0] == "plan" else content
                self.assertEqual(got, (0, out, b""))

    def test_a_name_that_plans_also_reads(self):
        directory = os.fsencode(self.dir)
        for name, replaced in self.NAMES:
            with self.subTest(name=name):
                path = os.path.join(directory, name)
                neighbour = os.path.join(directory, replaced.encode())
                with open(neighbour, "wb") as f:
                    f.write(self.REPLACED)
                self.expect_contents(path, self.REPLACED)
                with open(path, "wb") as f:
                    f.write(self.EXACT)
                self.expect_contents(path, self.EXACT)  # the exact name wins
                os.unlink(path)
                os.unlink(neighbour)
                for command, got in self.outputs(path):
                    with self.subTest(command=command):
                        self.assertEqual(got, (1, b"", b"vorlane: %s: No such file or directory\n"
                                               % path))


class InputErrors(CliTest):
    """What cannot be planned, for every command that plans or reads it."""

    COMMANDS = [
        ["plan", "{}", "-n", "2"],
        ["plan", "{}", "-n", "2", "--source", "pread"],
        ["chunk", "{}", "-n", "2", "--index", "0"],
        ["chunk", "{}", "--range", "0:1"],
        ["run", "-n", "2", "{}", "--", "cat"],
    ]

    def check(self, name, expected, stdin=subprocess.DEVNULL, cwd=None, commands=None):
        for command in commands or self.COMMANDS:
            args = [name if a == "{}" else a for a in command]
            with self.subTest(name=name, command=command[0]):
                rc, out, err = run(*args, stdin=stdin, cwd=cwd)
                self.assertEqual((rc, out), (1, b""), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertTrue(err.startswith("vorlane: %s: " % name), err)
                self.assertIn(expected, err)

    def test_open_failures_carry_the_system_reason(self):
        self.check(os.path.join(self.dir, "missing.csv"), "No such file or directory")
        self.check(self.dir, "Is a directory")
        self.check(os.path.join(self.dir, "missing", "x.csv"), "No such file or directory")
        self.write("data.csv", LINES)
        self.check(os.path.join(self.dir, "data.csv", "x"), "Not a directory")

    def test_permission_denied(self):
        path = self.write("secret.csv", LINES)
        os.chmod(self.dir, 0o755)
        os.chmod(path, 0)
        # Root reads whatever the mode: the command then runs as nobody.
        as_nobody = None
        if os.geteuid() == 0:
            def as_nobody():
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
        for command in self.COMMANDS:
            args = [path if a == "{}" else a for a in command]
            with self.subTest(command=command[0]):
                proc = subprocess.run([CLI, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL, preexec_fn=as_nobody)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr.decode()),
                                 (1, b"", "vorlane: %s: Permission denied\n" % path))

    def test_streams_are_refused_with_what_to_do(self):
        # `run -` reads standard input as a stream (test_cli_stream.py).
        self.check("-", "standard input cannot be planned",
                   commands=[c for c in self.COMMANDS if c[0] != "run"])
        read_end, write_end = os.pipe()
        os.close(write_end)
        try:
            self.check("/dev/stdin", "is a pipe or FIFO", stdin=read_end)
        finally:
            os.close(read_end)
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        self.check(fifo, "is a pipe or FIFO")
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(os.path.join(self.dir, "sock"))
        # A bound socket cannot be opened at all: the system says why.
        self.check(os.path.join(self.dir, "sock"), "No such device or address")
        self.check("/dev/null", "is a character device")
        for name in ("-", fifo, "/dev/null"):
            rc, out, err = run("plan", name, "-n", "2")
            self.assertIn("save it to a file first", err)
            # What streams: `run -` takes it as it comes.
            self.assertIn("| vorlane run - -- COMMAND", err)

    def test_pseudo_files_are_refused(self):
        for name in ("/proc/self/status", "/proc/cpuinfo"):
            self.check(name, "is a pseudo-file")

    def test_a_terminal_is_refused(self):
        leader, follower = pty.openpty()
        try:
            self.check(os.ttyname(follower), "is a terminal")
        finally:
            os.close(leader)
            os.close(follower)

    def test_write_errors_are_reported(self):
        f = self.write("lines.txt", LINES)
        for args in (["plan", f, "--fixed", "4"], ["chunk", f, "--fixed", "4", "--index", "1"],
                     ["chunk", f, "--range", "0:3"]):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                proc = subprocess.run([CLI, *args], stdout=full, stderr=subprocess.PIPE)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stderr.decode(),
                                 "vorlane: cannot write to standard output: No space left on device\n")

    def test_closed_or_full_standard_output_fails_every_command(self):
        f = self.write("lines.txt", LINES)
        commands = [["plan", f, "--fixed", "4"], ["chunk", f, "--range", "0:3"],
                    ["run", "-n", "3", f, "--", "wc", "-l"], ["run", "-k", "-n", "3", f, "--", "cat"],
                    ["help"], ["--version"]]
        for args in commands:
            for where in ("closed", "/dev/full"):
                with self.subTest(args=args, stdout=where), open("/dev/full", "wb") as full:
                    proc = subprocess.run(
                        [CLI, *args], stdout=full if where == "/dev/full" else None,
                        stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                        preexec_fn=(lambda: os.close(1)) if where == "closed" else None)
                    self.assertNotEqual(proc.returncode, 0)
                    self.assertIn("vorlane: cannot write to standard output: ", proc.stderr.decode())
                    # The workers did not fail: the run's own output did.
                    self.assertNotIn("failed", proc.stderr.decode())

    def test_closed_pipe_ends_quietly_with_failure(self):
        path = self.write("big.bin", b"y" * (1 << 20))
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            proc = subprocess.run([CLI, "chunk", path, "--fixed", "1M", "--index", "0"],
                                  stdout=write_end, stderr=subprocess.PIPE)
        finally:
            os.close(write_end)
        self.assertIn(proc.returncode, (1, -signal.SIGPIPE))
        self.assertEqual(proc.stderr, b"")


class Run(CliTest):
    """`vorlane run`, checked against the file itself and `wc -l`."""

    CASES = [
        # name, content, planning options, other options
        ("lines", generated_records(3000), ["-n", "7"], ["-j", "3"]),
        ("more partitions than records", b"a\nbb\n", ["-n", "8"], []),
        ("one partition", LINES, ["-n", "1"], []),
        ("empty file", b"", ["-n", "4"], []),
        ("no final newline", b"one\ntwo\nthree", ["-n", "3"], []),
        ("only a partial record", b"no newline at all", ["-n", "3"], []),
        ("CRLF", b"ab\r\ncd\r\nef\r\ngh\r\n" * 50, ["-n", "4", "--delimiter", r"\r\n"], []),
        ("target size", generated_records(2000), ["--target-size", "4K"], ["-j", "2"]),
        ("all at once", generated_records(500), ["-n", "20"], ["-j", "0"]),
        ("one at a time", generated_records(500), ["-n", "5"], ["-j", "1"]),
    ]

    def test_workers_see_every_byte_once(self):
        for name, content, planning, other in self.CASES:
            with self.subTest(name):
                path = self.write("input.txt", content)
                rows = self.plan_rows(path, *planning)
                # In order, the outputs of `cat` are the file.
                self.assertEqual(run("run", "-k", *planning, *other, path, "--", "cat"),
                                 (0, content, ""))
                # In any order, one count per partition, adding up to the file's.
                rc, out, err = run("run", *planning, *other, path, "--", "wc", "-l")
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(len(out.split()), len(rows))
                self.assertEqual(sum(int(n) for n in out.split()), content.count(b"\n"))

    def test_environment_names_the_partition(self):
        content = generated_records(1000)
        path = self.write("input.txt", content)
        rows = self.plan_rows(path, "-n", "5")
        script = 'printf "%s %s %s %s\\n" "$VORLANE_FILE" "$VORLANE_INDEX" "$VORLANE_START" "$VORLANE_END"'
        env = dict(os.environ, VORLANE_INDEX="stale", VORLANE_START="stale")
        rc, out, err = run("run", "-k", "-n", "5", path, "--", "sh", "-c", script, env=env)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out.decode(), "".join(
            "%s %d %d %d\n" % (path, i, s, e) for i, (s, e) in enumerate(rows)))

    def test_no_stdin_workers_read_their_own_range(self):
        content = generated_records(3000)
        path = self.write("input.txt", content)
        script = ('[ "$(wc -c)" = 0 ] || exit 9; '
                  'exec "$0" chunk "$VORLANE_FILE" --range "$VORLANE_START:$VORLANE_END"')
        self.assertEqual(run("run", "-k", "-n", "4", "--no-stdin", path, "--", "sh", "-c", script, CLI),
                         (0, content, ""))

    def test_header_goes_first_on_every_input_once(self):
        header = b"id,name\n"
        body = b"".join(b"%d,n%d\n" % (i, i) for i in range(200))
        cases = [
            ("lines", header + body, ["-n", "4"], b"\n"),
            ("CRLF", (header + body).replace(b"\n", b"\r\n"), ["-n", "4", "-t", r"\r\n"], b"\r\n"),
            ("header only", header, ["-n", "4"], b"\n"),
            ("no delimiter at all", b"id,name", ["-n", "2"], b"\n"),
        ]
        for name, content, options, delimiter in cases:
            with self.subTest(name):
                path = self.write("input.csv", content)
                rows = self.plan_rows(path, *options)
                first = content[:content.index(delimiter) + len(delimiter)] if delimiter in content \
                    else content
                expected = b"".join((first if i > 0 else b"") + content[s:e]
                                    for i, (s, e) in enumerate(rows))
                self.assertEqual(run("run", "-k", "--header", *options, path, "--", "cat"),
                                 (0, expected, ""))

    def test_header_of_several_records_and_csv_without_header(self):
        content = b"# made by hand\nid,name\n" + b"".join(b"%d,n%d\n" % (i, i) for i in range(200))
        path = self.write("input.csv", content)
        rows = self.plan_rows(path, "-n", "4")
        first_two = b"# made by hand\nid,name\n"
        for options in (["--header-lines", "2"], ["--header", "--header-lines", "002"]):
            with self.subTest(options=options):
                expected = b"".join((first_two if i > 0 else b"") + content[s:e]
                                    for i, (s, e) in enumerate(rows))
                self.assertEqual(run("run", "-k", *options, "-n", "4", path, "--", "cat"),
                                 (0, expected, ""))
        # A CSV file whose first record is data: every worker gets its
        # partition alone.
        data = b"".join(b"%d,n%d\n" % (i, i) for i in range(200))
        path = self.write("data.csv", data)
        self.assertEqual(run("run", "-k", "--csv", "--no-header", "-n", "4", path, "--", "cat"),
                         (0, data, ""))
        for options, message in (
                (["--no-header"], "--no-header is for --csv"),
                (["--csv", "--no-header", "--header"], "--no-header cannot be combined with --header"),
                (["--csv", "--no-header", "--header-lines", "2"],
                 "--no-header cannot be combined with --header-lines"),
                (["--header-lines", "0"], "--header-lines: must be at least 1"),
                (["--header-lines", "x"], "--header-lines")):
            with self.subTest(options=options):
                rc, out, err = run("run", *options, "-n", "4", path, "--", "cat")
                self.assertEqual((rc, out), (2, b""), err)
                self.assertTrue(err.startswith("vorlane: ") and message in err, err)

    def test_chunk_header_gives_no_stdin_workers_the_header_too(self):
        lines = b"# made by hand\nid,name\n" + b"".join(b"%d,n%d\n" % (i, i) for i in range(300))
        table = quoted_csv(300)
        reader = 'exec "$0" chunk "$VORLANE_FILE" %s --range "$VORLANE_START:$VORLANE_END"'
        cases = [
            # name, content, run options, chunk options
            ("lines", lines, ["--header"], ["--header"]),
            ("two lines", lines, ["--header-lines", "2"], ["--header-lines", "2"]),
            ("CSV", table, ["--csv"], ["--csv", "--header"]),
        ]
        for name, content, run_options, chunk_options in cases:
            with self.subTest(name):
                path = self.write("input.csv", content)
                rc, fed, err = run("run", "-k", "-n", "5", *run_options, path, "--", "cat")
                self.assertEqual((rc, err), (0, ""))
                self.assertGreater(len(fed), len(content))
                script = reader % " ".join(chunk_options)
                self.assertEqual(run("run", "-k", "-n", "5", "--no-stdin",
                                     *[o for o in run_options if o == "--csv"], path, "--",
                                     "sh", "-c", script, CLI), (0, fed, ""))
                # chunk --index prints the same as the worker was fed.
                rows = self.plan_rows(path, "-n", "5", *[o for o in run_options if o == "--csv"])
                options = [o for o in chunk_options if o != "--csv"]
                rc, out, err = run("chunk", path, "-n", "5", "--index", "3", *options,
                                   *[o for o in run_options if o == "--csv"])
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(out.endswith(content[rows[3][0]:rows[3][1]]))
                self.assertEqual(out[:len(out) - (rows[3][1] - rows[3][0])],
                                 fed[:len(out) - (rows[3][1] - rows[3][0])])

    def test_tag_starts_every_output_line_with_the_partition(self):
        content = generated_records(3000)
        path = self.write("input.txt", content)
        rows = self.plan_rows(path, "-n", "4")
        # Partition 1 prints nothing, partition 2 ends without a line end;
        # the rest is long enough to cross the copy's blocks.
        script = ('case "$VORLANE_INDEX" in 1) cat >/dev/null;; 2) printf "last";; '
                  '*) cat; cat "$VORLANE_FILE";; esac')
        expected = {0: content[rows[0][0]:rows[0][1]] + content, 2: b"last\n",
                    3: content[rows[3][0]:rows[3][1]] + content}
        for keep in ([], ["-k"]):
            with self.subTest(keep=keep):
                rc, out, err = run("run", "--tag", *keep, "-n", "4", path, "--", "sh", "-c", script)
                self.assertEqual((rc, err), (0, ""))
                got = {}
                for line in out.splitlines(keepends=True):
                    index, text = line.split(b"\t", 1)
                    got[int(index)] = got.get(int(index), b"") + text
                self.assertEqual(got, expected)
                if keep:
                    self.assertEqual(out, b"".join(b"".join(b"%d\t" % i + line for line in
                                                            expected[i].splitlines(keepends=True))
                                                   for i in (0, 2, 3)))

    def test_joblog_has_a_line_per_partition(self):
        content = generated_records(400)
        path = self.write("input.txt", content)
        rows = self.plan_rows(path, "-n", "4")
        log = os.path.join(self.dir, "jobs.log")
        script = 'cat; [ "$VORLANE_INDEX" = 1 ] && exit 3; [ "$VORLANE_INDEX" = 2 ] && kill -9 $$; exit 0'
        before = time.time()
        rc, out, err = run("run", "--joblog", log, "-n", "4", path, "--", "sh", "-c", script)
        self.assertEqual(rc, 2, err)
        with open(log) as f:
            lines = [line.rstrip("\n").split("\t") for line in f]
        self.assertEqual(lines[0], ["Seq", "Host", "Starttime", "JobRuntime", "Send", "Receive",
                                    "Exitval", "Signal", "Start", "End", "Command"])
        by_index = {int(line[0]): line for line in lines[1:]}
        self.assertEqual(sorted(by_index), [0, 1, 2, 3])
        for i, (start, end) in enumerate(rows):
            with self.subTest(index=i):
                line = by_index[i]
                self.assertEqual(line[1], ":")
                self.assertTrue(before - 1 <= float(line[2]) <= time.time() + 1, line)
                self.assertGreaterEqual(float(line[3]), 0)
                # `cat` wrote its partition out before any of them ended.
                self.assertEqual([int(v) for v in line[4:10]],
                                 [end - start, end - start, {1: 3}.get(i, 0), {2: 9}.get(i, 0),
                                  start, end])
                self.assertEqual(line[10], "sh -c " + script)
        rc, out, err = run("run", "--joblog", os.path.join(self.dir, "no", "log"), "-n", "4", path,
                           "--", "true")
        self.assertEqual((rc, out, err), (1, b"", "vorlane: %s: No such file or directory\n"
                                          % os.path.join(self.dir, "no", "log")))

    def test_halt_soon_starts_nothing_more(self):
        path = self.write("input.txt", generated_records(400))
        rows = self.plan_rows(path, "-n", "5")
        script = 'echo "$VORLANE_INDEX"; cat >/dev/null; [ "$VORLANE_INDEX" != 1 ]'
        rc, out, err = run("run", "--halt", "soon,fail=1", "-k", "-j", "1", "-n", "5", path, "--",
                           "sh", "-c", script)
        self.assertEqual((rc, out), (1, b"0\n1\n"), err)
        self.assertEqual(err.splitlines(), [
            "vorlane: partition 1 (bytes %d-%d) exited with status 1" % rows[1],
            "vorlane: --halt: stopped after 1 partition failed; 2 of 5 partitions ran to their end",
            "vorlane: 1 of 5 partitions failed"])
        rc, out, err = run("run", "--halt", "never", "-k", "-j", "1", "-n", "5", path, "--",
                           "sh", "-c", script)
        self.assertEqual((rc, out), (1, b"0\n1\n2\n3\n4\n"), err)

    def test_halt_now_stops_the_running_workers(self):
        for when, status in (("now,fail=1", 1), ("now,success=1", 0)):
            with self.subTest(when=when):
                for name in os.listdir(self.dir):
                    if name.startswith("pid."):
                        os.unlink(os.path.join(self.dir, name))
                # Partition 0 ends at once, once the others are running.
                prelude = ('[ "$VORLANE_INDEX" = 0 ] && { until [ -s "$0/pid.1" ] && [ -s "$0/pid.2" ]; '
                           'do sleep 0.02; done; exit %d; }; ' % status)
                proc, pids = self.start_sleepers(prelude=prelude, args=["--halt", when], expect=(1, 2))
                out, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, status, err)
                self.assertIn(b"--halt: stopped after 1 partition", err)
                self.assertTrue(wait_until(lambda: all(process_state(p) is None for p in pids)))
        path = self.write("lines.txt", LINES)
        rc, out, err = run("run", "--halt", "now,fail=0", "-n", "2", path, "--", "true")
        self.assertEqual((rc, err), (2, "vorlane: --halt: the count must be at least 1\n"))
        for bad in ("sometimes", "now", "now,fail=", "now,fail=1%", "later,fail=1", "now,done=1"):
            with self.subTest(bad=bad):
                rc, out, err = run("run", "--halt", bad, "-n", "2", path, "--", "true")
                self.assertEqual(rc, 2, err)
                self.assertTrue(err.startswith("vorlane: --halt: "), err)

    def test_exit_status_counts_failed_workers_and_each_is_named(self):
        path = self.write("input.txt", generated_records(400))
        cases = [
            # name, options, script, status, {failed index: how it ended}
            ("all succeed", ["-n", "4"], "exit 0", 0, {}),
            ("two fail", ["-n", "4"], 'case "$VORLANE_INDEX" in 1|3) exit 3;; esac; cat >/dev/null',
             2, {1: "exited with status 3", 3: "exited with status 3"}),
            ("killed counts as failed", ["-n", "4"], '[ "$VORLANE_INDEX" = 2 ] && kill -9 $$; exit 0',
             1, {2: "was killed by signal 9 (SIGKILL)"}),
            ("capped at 101", ["-j", "8", "-n", "150"], "exit 1", 101,
             {i: "exited with status 1" for i in range(150)}),
            # Stopping early is the worker's choice: not a failure.
            ("exit without reading", ["-n", "3"], "exit 0", 0, {}),
        ]
        for name, options, script, status, failed in cases:
            with self.subTest(name):
                rows = self.plan_rows(path, *[o for o in options if o not in ("-j", "8")])
                rc, out, err = run("run", *options, path, "--", "sh", "-c", script)
                self.assertEqual((rc, out), (status, b""), err)
                lines = err.splitlines()
                named = sorted(lines[:-1]) if failed else lines
                self.assertEqual(named, sorted(
                    "vorlane: partition %d (bytes %d-%d) %s" % (i, rows[i][0], rows[i][1], how)
                    for i, how in failed.items()))
                if failed:
                    self.assertEqual(lines[-1], "vorlane: %d of %d partitions failed%s" % (
                        len(failed), len(rows),
                        " (the exit status counts at most 101)" if len(failed) > 101 else ""))

    def test_worker_that_stops_reading_is_not_an_error(self):
        # 3 MiB partitions: far more than a pipe holds, so feeding them hits
        # the closed pipe.
        content = b"".join(b"%07d\n" % i for i in range(3 << 17))
        path = self.write("big.txt", content)
        for command in (["true"], ["head", "-n", "1"]):
            with self.subTest(command=command):
                rc, out, err = run("run", "-k", "-n", "2", path, "--", *command)
                self.assertEqual((rc, err), (0, ""))
                if command[0] == "head":
                    self.assertEqual(out, b"0000000\n%07d\n" % (len(content) // 16))

    def test_command_that_cannot_run(self):
        path = self.write("input.txt", LINES)
        self.assertEqual(run("run", "-n", "2", path, "--", "no-such-command-here"),
                         (127, b"", "vorlane: no-such-command-here: No such file or directory\n"))
        self.assertEqual(run("run", "-n", "2", path, "--", self.dir),
                         (126, b"", "vorlane: %s: Permission denied\n" % self.dir))

    def test_outputs_are_never_interleaved(self):
        path = self.write("input.txt", generated_records(400))
        # Each worker writes a line, then waits until the next partition's
        # worker has ended and been reaped, then writes a second line: the
        # workers end in the order 3, 2, 1, 0 whatever the machine's speed,
        # and worker 0's first line is out long before its second.
        script = ('echo $$ > "$0/pid.$VORLANE_INDEX"; echo "$VORLANE_INDEX a"; '
                  'n=$((VORLANE_INDEX + 1)); '
                  'if [ $n -lt 4 ]; then '
                  '  until [ -s "$0/pid.$n" ]; do sleep 0.01; done; '
                  '  while kill -0 "$(cat "$0/pid.$n")" 2>/dev/null; do sleep 0.01; done; '
                  'fi; echo "$VORLANE_INDEX b"')
        for keep in (True, False):
            with self.subTest(keep_order=keep):
                for name in os.listdir(self.dir):
                    if name.startswith("pid."):
                        os.unlink(os.path.join(self.dir, name))
                args = ["run", "-j", "4", "-n", "4"] + (["-k"] if keep else []) + \
                    [path, "--", "sh", "-c", script, self.dir]
                rc, out, err = run(*args)
                self.assertEqual((rc, err), (0, ""))
                expected = [3, 2, 1, 0] if not keep else [0, 1, 2, 3]
                self.assertEqual(out.decode(), "".join("%d a\n%d b\n" % (i, i) for i in expected))

    def test_large_outputs_wait_on_disk_not_in_memory(self):
        path = self.write("input.txt", generated_records(100))

        def peak(output):
            proc = subprocess.Popen([CLI, "run", "-j", "2", "-n", "2", path, "--",
                                     "head", "-c", str(output), "/dev/zero"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            total = 0
            while True:
                block = proc.stdout.read(1 << 20)
                if not block:
                    break
                total += len(block)
            _, status, usage = os.wait4(proc.pid, 0)
            err = proc.stderr.read()
            proc.stdout.close()
            proc.stderr.close()
            self.assertEqual((os.waitstatus_to_exitcode(status), err, total), (0, b"", 2 * output))
            return usage.ru_maxrss * 1024

        # Against the same run with tiny outputs: what a sanitizer's runtime
        # or this test's own pages (counted in a child's peak until it runs
        # the command) add is no part of what the outputs cost.
        output = 64 << 20
        self.assertLess(peak(output) - peak(1), output // 2)

    def start_sleepers(self, prelude="", args=(), expect=(0, 1, 2), **popen):
        """A run whose workers record their pids and sleep: the pids of the
        partitions in `expect` (a prelude may end the others)."""
        path = self.write("input.txt", generated_records(100))
        script = prelude + 'echo $$ > "$0/pid.$VORLANE_INDEX"; exec sleep 60'
        popen.setdefault("stdout", subprocess.PIPE)
        proc = subprocess.Popen([CLI, "run", *args, "-j", "3", "-n", "3", path, "--",
                                 "sh", "-c", script, self.dir], stderr=subprocess.PIPE, **popen)
        self.addCleanup(lambda: proc.poll() is not None or (proc.kill(), proc.communicate()))
        pids = []
        deadline = time.monotonic() + 30
        while len(pids) < len(expect) and time.monotonic() < deadline:
            pids = []
            for i in expect:
                try:
                    with open(os.path.join(self.dir, "pid.%d" % i)) as f:
                        pids.append(int(f.read()))
                except (FileNotFoundError, ValueError):
                    pass
            time.sleep(0.05)
        self.assertEqual(len(pids), len(expect))
        return proc, pids

    def test_signals_reach_the_workers_and_nothing_is_left(self):
        # Every terminating signal a job is sent, not only Ctrl-C: SIGQUIT
        # (Ctrl-\\), a batch system's SIGUSR1 or SIGXCPU, a SIGPIPE from kill.
        no_core = lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                    signal.SIGUSR2, signal.SIGALRM, signal.SIGXCPU, signal.SIGXFSZ, signal.SIGPIPE):
            with self.subTest(signal=sig.name):
                proc, pids = self.start_sleepers(preexec_fn=no_core)
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=30)
                self.assertEqual((proc.returncode, err), (-sig, b""))
                for pid in pids:
                    self.assertTrue(process_gone(pid), pid)
                for i in range(3):
                    os.unlink(os.path.join(self.dir, "pid.%d" % i))

    def test_signals_ignored_at_start_stay_ignored(self):
        # As under nohup, or a script's `vorlane run ... &`: SIGHUP and
        # SIGINT were ignored by whoever started the run, for the whole job.
        def ignore():
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        proc, pids = self.start_sleepers(preexec_fn=ignore)
        ignored = INHERITED_IGNORED | (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGINT - 1))
        for pid in pids:
            self.assertEqual(signal_mask_field(pid, "SigIgn"), ignored, pid)
            self.assertEqual(signal_mask_field(pid, "SigBlk"), 0, pid)
        proc.send_signal(signal.SIGHUP)
        proc.send_signal(signal.SIGINT)
        time.sleep(0.5)
        self.assertIsNone(proc.poll())
        self.assertTrue(all(process_state(pid) is not None for pid in pids))
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, err), (-signal.SIGTERM, b""))
        self.assertTrue(wait_until(lambda: all(process_state(p) is None for p in pids)))

    def test_workers_end_when_the_run_is_killed(self):
        proc, pids = self.start_sleepers()
        proc.kill()
        proc.communicate(timeout=30)
        self.assertTrue(wait_until(lambda: all(process_state(p) is None for p in pids)),
                        [(p, process_state(p)) for p in pids])

    def test_ctrl_z_stops_the_whole_run_and_fg_resumes_it(self):
        proc, pids = self.start_sleepers()
        everyone = [proc.pid] + pids
        proc.send_signal(signal.SIGTSTP)
        self.assertTrue(wait_until(lambda: all(process_state(p) == "T" for p in everyone)),
                        [(p, process_state(p)) for p in everyone])
        proc.send_signal(signal.SIGCONT)
        self.assertTrue(wait_until(lambda: all(process_state(p) in ("S", "R") for p in everyone)),
                        [(p, process_state(p)) for p in everyone])
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, err), (-signal.SIGTERM, b""))
        self.assertTrue(wait_until(lambda: all(process_state(p) is None for p in pids)))

    def test_workers_that_ignore_signals_are_killed(self):
        proc, pids = self.start_sleepers(prelude='trap "" INT TERM; ')
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, err), (-signal.SIGINT, b""))
        for pid in pids:
            self.assertTrue(process_gone(pid), pid)

    def test_reader_going_away_stops_the_run(self):
        content = b"".join(b"%07d\n" % i for i in range(1 << 17))
        path = self.write("big.txt", content)
        script = 'echo $$ > "$0/pid.$VORLANE_INDEX"; exec cat'
        proc = subprocess.Popen([CLI, "run", "-j", "2", "-n", "8", path, "--", "sh", "-c", script,
                                 self.dir], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(len(proc.stdout.read(8)), 8)
        proc.stdout.close()
        self.assertEqual(proc.wait(timeout=60), -signal.SIGPIPE)
        self.assertEqual(proc.stderr.read(), b"")
        proc.stderr.close()
        pids = []
        for name in os.listdir(self.dir):
            if name.startswith("pid."):
                with open(os.path.join(self.dir, name)) as f:
                    text = f.read()
                # A worker stopped between creating its file and writing it
                # leaves it empty.
                if text:
                    pids.append(int(text))
        self.assertGreaterEqual(len(pids), 1)
        for pid in pids:
            self.assertTrue(process_gone(pid), pid)

    def test_reader_going_away_is_noticed_while_workers_run(self):
        # Partition 0 prints and ends; the others would sleep for a minute,
        # one of them deaf to SIGTERM. The reader takes one byte and goes:
        # that is noticed at once, not when the next worker ends.
        path = self.write("input.txt", generated_records(100))
        script = ('[ "$VORLANE_INDEX" = 0 ] && { echo first; exit 0; }; '
                  '[ "$VORLANE_INDEX" = 2 ] && trap "" TERM; '
                  'echo $$ > "$0/pid.$VORLANE_INDEX"; exec sleep 60')
        proc = subprocess.Popen([CLI, "run", "-j", "3", "-n", "3", path, "--", "sh", "-c", script,
                                 self.dir], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is not None or (proc.kill(), proc.communicate()))
        pid_files = [os.path.join(self.dir, "pid.%d" % i) for i in (1, 2)]
        self.assertTrue(wait_until(lambda: all(os.path.exists(f) and os.path.getsize(f) > 0
                                               for f in pid_files), 30))
        pids = [int(open(f).read()) for f in pid_files]
        self.assertEqual(proc.stdout.read(1), b"f")
        proc.stdout.close()
        self.assertEqual(proc.wait(timeout=15), -signal.SIGPIPE)
        self.assertEqual(proc.stderr.read(), b"")
        proc.stderr.close()
        self.assertTrue(wait_until(lambda: all(process_state(p) is None for p in pids)))

    def test_workers_start_as_we_were_started(self):
        # The descriptor limit we raised for ourselves, our blocked and
        # ignored signals: none of it reaches a worker, which starts with
        # what we were started with.
        path = self.write("input.txt", generated_records(100))
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        low = min(soft, 256)
        script = ('ulimit -n; exec grep -E "^Sig(Blk|Ign)" /proc/self/status')
        proc = subprocess.run([CLI, "run", "-k", "-n", "2", path, "--", "sh", "-c", script],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                                    (low, hard)))
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(proc.stdout.decode(),
                         ("%d\nSigBlk:\t%016x\nSigIgn:\t%016x\n"
                          % (low, 0, INHERITED_IGNORED)) * 2)

    def test_workers_find_the_file_from_any_folder(self):
        content = generated_records(300)
        path = self.write("input.txt", content)
        script = 'cd / && exec "$0" chunk "$VORLANE_FILE" --range "$VORLANE_START:$VORLANE_END"'
        for name in ("input.txt", "./input.txt", path):
            with self.subTest(name=name):
                self.assertEqual(run("run", "-k", "-n", "3", "--no-stdin", name, "--", "sh", "-c",
                                     script, CLI, cwd=self.dir), (0, content, ""))
                rc, out, err = run("run", "-n", "1", name, "--", "sh", "-c", 'echo "$VORLANE_FILE"',
                                   cwd=self.dir)
                self.assertEqual((rc, out, err), (0, path.encode() + b"\n", ""))

    def test_script_without_interpreter_line_runs_through_sh(self):
        content = generated_records(300)
        path = self.write("input.txt", content)
        script = self.write("count", b'wc -l | tr -d " "\n')
        os.chmod(script, 0o755)
        for command in (script, "count"):
            with self.subTest(command=command):
                env = dict(os.environ, PATH=self.dir + os.pathsep + os.environ.get("PATH", ""))
                rc, out, err = run("run", "-n", "3", path, "--", command, env=env)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(sum(int(n) for n in out.split()), content.count(b"\n"))

    def test_progress_only_on_a_terminal(self):
        path = self.write("input.txt", generated_records(1000))
        rc, out, err = run("run", "--progress", "-n", "3", path, "--", "wc", "-l")
        self.assertEqual((rc, err), (0, ""))
        leader, follower = pty.openpty()
        try:
            proc = subprocess.run([CLI, "run", "--progress", "-n", "3", path, "--", "wc", "-l"],
                                  stdout=subprocess.PIPE, stderr=follower, timeout=60)
            os.close(follower)
            follower = -1
            shown = b""
            while True:
                try:
                    block = os.read(leader, 4096)
                except OSError:
                    break
                if not block:
                    break
                shown += block
        finally:
            os.close(leader)
            if follower >= 0:
                os.close(follower)
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"3/3 partitions", shown)
        self.assertEqual(sum(int(n) for n in proc.stdout.split()), 1000)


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


class ProgressAndOutputOnOneTerminal(CliTest):
    def test_progress_is_cleared_before_output_and_drawn_after(self):
        path = self.write("input.txt", generated_records(1000))
        # Each worker ends after a few draws; the last output has no line end.
        script = 'sleep 0.5; printf "line-%s" "$VORLANE_INDEX"; [ "$VORLANE_INDEX" = 2 ] || echo'
        leader, follower = pty.openpty()
        try:
            proc = subprocess.run([CLI, "run", "--progress", "-k", "-j", "1", "-n", "3", path, "--",
                                   "sh", "-c", script], stdout=follower, stderr=follower, timeout=60)
            os.close(follower)
            follower = -1
            shown = b""
            while True:
                try:
                    block = os.read(leader, 4096)
                except OSError:
                    break
                if not block:
                    break
                shown += block
        finally:
            os.close(leader)
            if follower >= 0:
                os.close(follower)
        self.assertEqual(proc.returncode, 0)
        # Drawn before the outputs; on the screen, each output is a line of
        # its own, never drawn over, and the final count stays below them.
        self.assertLess(shown.index(b"partitions"), shown.index(b"line-0"), shown)
        screen = [line for line in terminal_screen(shown) if line]
        self.assertEqual(screen[:3], [b"line-0", b"line-1", b"line-2"], shown)
        self.assertEqual(len(screen), 4, shown)
        self.assertTrue(screen[3].startswith(b"vorlane: 3/3 partitions"), shown)


class DocumentedSession(CliTest):
    """The session shown in the README, command for command."""

    SESSION = [
        (["plan", "lines.txt", "-n", "3"], 0,
         "0\t0\t5\t5\n1\t5\t9\t4\n2\t9\t14\t5\n"),
        (["plan", "lines.txt", "--fixed", "4", "--format", "json"], 0,
         '[\n'
         '  {"index": 0, "start": 0, "end": 4, "length": 4},\n'
         '  {"index": 1, "start": 4, "end": 8, "length": 4},\n'
         '  {"index": 2, "start": 8, "end": 12, "length": 4},\n'
         '  {"index": 3, "start": 12, "end": 14, "length": 2}\n'
         ']\n'),
        (["chunk", "lines.txt", "-n", "3", "--index", "1"], 0, "ccc\n"),
        (["chunk", "lines.txt", "--range", "5:9"], 0, "ccc\n"),
        (["plan", "lines.txt", "-n", "2", "--source", "pread"], 0,
         "0\t0\t9\t9\n1\t9\t14\t5\n"),
        (["plan", "crlf.txt", "--target-size", "1", "--delimiter", r"\r\n"], 0,
         "0\t0\t4\t4\n1\t4\t8\t4\n2\t8\t10\t2\n"),
        (["plan", "teams.csv", "--csv", "-n", "3"], 0, "0\t0\t20\t20\n1\t20\t35\t15\n2\t35\t47\t12\n"),
        (["plan", "teams.csv", "--csv-rfc4180", "-n", "3"], 0, "0\t0\t25\t25\n1\t25\t47\t22\n"),
        (["run", "-k", "-n", "2", "--header", "sales.csv", "--",
          "awk", "-F,", "NR > 1 { total += $2 } END { print total }"], 0, "30\n70\n"),
        (["run", "-k", "-n", "2", "--header", "sales.csv", "--", "head", "-n", "2"], 0,
         "region,amount\nnorth,10\nregion,amount\nsouth,30\n"),
        (["run", "-k", "-n", "2", "--csv", "sales.csv.gz", "--", "head", "-n", "2"], 0,
         "region,amount\nnorth,10\nregion,amount\nsouth,30\n"),
    ]
    FAILURES = [
        (["plan", "missing.csv", "-n", "2"], 1, "vorlane: missing.csv: No such file or directory\n"),
        (["plan", "-", "-n", "2"], 1,
         "vorlane: -: standard input cannot be planned (planning reads a file more than once);"
         " save it to a file first and plan that, or cut it as it streams:"
         " ... | vorlane run - -- COMMAND\n"),
        (["plan", "lines.txt", "-n", "0"], 2, "vorlane: -n: must be at least 1\n"),
    ]

    def write_session_files(self):
        self.write("lines.txt", LINES)
        self.write("crlf.txt", CRLF)
        self.write("teams.csv", b'name,team\nLee,Int"l\n"Ng,\n Jo",Home\nOde,Int"l B\n')
        sales = self.write("sales.csv", b"region,amount\nnorth,10\nnorth,20\nsouth,30\nsouth,40\n")
        subprocess.run(["gzip", "-k", sales], check=True)

    def test_documented_commands_print_what_the_docs_show(self):
        self.write_session_files()
        # A gzip file's index is kept in the cache folder: this test's own.
        env = dict(os.environ, XDG_CACHE_HOME=os.path.join(self.dir, "cache"))
        for args, status, output in self.SESSION:
            with self.subTest(args=args):
                self.assertEqual(run(*args, cwd=self.dir, env=env), (status, output.encode(), ""))
        for args, status, message in self.FAILURES:
            with self.subTest(args=args):
                self.assertEqual(run(*args, cwd=self.dir), (status, b"", message))

    FAN_OUT = [
        "vorlane run -j 8 -n 8 big.csv -- wc -l",
        "vorlane plan big.csv -n 8 | cut -f 2,3 --output-delimiter=: |\n"
        "  xargs -P 8 -I{} sh -c 'vorlane chunk big.csv --range {} | wc -l'",
    ]

    def test_documented_fan_out_counts_every_line_once(self):
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        content = generated_records(5000)
        self.write("big.csv", content)
        env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(CLI)) + os.pathsep + os.environ["PATH"])
        for pipeline in self.FAN_OUT:
            with self.subTest(pipeline=pipeline):
                self.assertTrue(pipeline in readme, "the README no longer shows: " + pipeline)
                proc = subprocess.run(["sh", "-c", pipeline], cwd=self.dir, env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                counts = [int(n) for n in proc.stdout.split()]
                self.assertEqual(len(counts), 8)
                self.assertEqual(sum(counts), content.count(b"\n"))

    @unittest.skipIf(SANITIZED, "a sanitized library needs its runtime loaded first")
    def test_documented_cc_line_makes_a_program_that_runs(self):
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            lines = [line for line in f.read().splitlines() if line.startswith("cc examples/")]
        self.assertEqual(len(lines), 1, "the README shows no single 'cc examples/' line")
        # The README builds into `build`; this tree may be elsewhere.
        build = os.path.dirname(os.path.dirname(os.path.abspath(CLI)))
        line = lines[0].replace("-I build/include", "-I '%s/include'" % build)
        line = line.replace("-L build", "-L '%s'" % build).replace('"$PWD/build"', "'%s'" % build)
        line = line.replace("-o partitions", "-o '%s'" % os.path.join(self.dir, "partitions"))
        proc = subprocess.run(["sh", "-c", line], cwd=SOURCE_DIR, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        path = self.write("lines.txt", b"aaa\nbbb\nccc\nddd\n")
        # Run from elsewhere, with no LD_LIBRARY_PATH: the rpath finds the library.
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        proc = subprocess.run([os.path.join(self.dir, "partitions"), path], cwd="/", env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(proc.stdout, b"".join(b"partition %d: 4 bytes\n" % i for i in range(4)))


class HelpAndVersion(CliTest):
    VERSION = b"vorlane %s (abi 0x10005)\n" % os.environ.get("VORLANE_VERSION", "?").encode()

    def test_version_of_the_release_and_the_loaded_library_after_any_command(self):
        for args in (["--version"], ["-V"], ["plan", "--version"], ["chunk", "-V"],
                     ["run", "--version"], ["run", "-n", "2", "--version"]):
            with self.subTest(args=args):
                self.assertEqual(run(*args), (0, self.VERSION, ""))

    def test_help(self):
        for args, mentions in [
            (["--help"], ["plan", "chunk", "run", "--version", "save it to a file first",
                          "'vorlane run -' cuts standard input"]),
            (["-h"], ["plan", "chunk", "run"]),
            (["help"], ["plan", "chunk", "run"]),
            (["plan", "--help"], ["--csv", "--csv-rfc4180", "use --csv", "--sep C", "--quote C",
                                  "--escape C", "--comment C", "--line-end C", "--no-doublequote",
                                  "--target-size", "-b, --fixed", "-n, --partitions",
                                  "-t, --delimiter", "--source", "--window", "--format",
                                  "K, M, G or T", "-V, --version"]),
            (["help", "plan"], ["--target-size", "--format"]),
            (["chunk", "--help"], ["--index", "--range START:END", "--partitions", "--source"]),
            (["help", "chunk"], ["--index", "--range"]),
            (["run", "-h"], ["--csv", "--csv-rfc4180", "use --csv", "--sep C", "--quote C", "-j, --jobs", "-k, --keep-order", "--header", "--no-stdin",
                             "--progress", "VORLANE_START", "GNU parallel", "101"]),
            (["help", "run"], ["-j, --jobs", "--block SIZE", "--round-robin", "(default 32M)",
                                "goes whole into one block", "vorlane run [-j JOBS] [--block SIZE]"]),
            # Help wins over anything else on the line.
            (["plan", "--bogus", "--help"], ["--format"]),
        ]:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(out.startswith(b"Usage: vorlane"), out[:40])
                for word in mentions:
                    self.assertIn(word.encode(), out)
                self.assertEqual([line for line in out.splitlines() if len(line) > 80], [])


if __name__ == "__main__":
    unittest.main()
