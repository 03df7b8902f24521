"""Tests of the ctypes binding. The library comes from VORLANE_LIBRARY (set by
CTest to the built libvorlane.so) or the binding's own search.

Expected ranges are worked out by hand from the planning rules.
"""

import copy
import csv
import ctypes
import ctypes.util
import errno
import gc
import io
import json
import os
import pathlib
import pickle
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINDING_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.dirname(os.path.dirname(BINDING_DIR))
sys.path.insert(0, BINDING_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))

import csv_files  # noqa: E402
import traced_reads  # noqa: E402
import vorlane  # noqa: E402
from vorlane._ranges import open_compressed_range, open_planned_range, open_range_file  # noqa: E402

# 14 bytes: records of 2, 3, 4 and 5 bytes.
LINES = b"a\nbb\nccc\ndddd\n"
# 10 bytes: CRLF records, the last one unterminated.
CRLF = b"ab\r\ncd\r\nef"


def generated_records(count):
    """Lines of varying length, so boundaries fall at irregular offsets."""
    return b"".join(b"%d,%s\n" % (i, b"x" * (i * 7919 % 61)) for i in range(count))


def mapped_paths():
    with open("/proc/self/maps") as maps:
        return {line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6}


class TempFiles(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


class Planning(TempFiles):
    CASES = [
        # name, content, method, arguments, expected (start, end)
        ("scan", LINES, "scan", (5,), [(0, 9), (9, 14)]),
        ("scan pattern", CRLF, "scan", (1, b"\r\n"), [(0, 4), (4, 8), (8, 10)]),
        ("scan bytearray pattern", CRLF, "scan", (1, bytearray(b"\r\n")), [(0, 4), (4, 8), (8, 10)]),
        ("scan_fixed", LINES, "scan_fixed", (4,), [(0, 4), (4, 8), (8, 12), (12, 14)]),
        ("scan_fixed 0 is 1", b"abc", "scan_fixed", (0,), [(0, 1), (1, 2), (2, 3)]),
        ("partition", LINES, "partition", (3,), [(0, 5), (5, 9), (9, 14)]),
        ("partition other byte", LINES, "partition", (2, b"c"), [(0, 7), (7, 14)]),
        ("partition pattern", CRLF, "partition", (2, b"\r\n"), [(0, 8), (8, 10)]),
        ("partition long record", b"aaaaaaaa\nb\n", "partition", (4,), [(0, 9), (9, 11)]),
    ]

    def test_plans_give_the_expected_chunks(self):
        for name, content, method, args, expected in self.CASES:
            with self.subTest(name), vorlane.open(self.write("in.txt", content)) as f:
                self.assertEqual(len(f), 0)
                self.assertEqual(getattr(f, method)(*args), len(expected))
                self.assertEqual(len(f), len(expected))
                self.assertEqual(f.ranges(), expected)
                self.assertEqual([bytes(v) for v in f], [content[s:e] for s, e in expected])
                self.assertEqual(bytes(f[-1]), content[expected[-1][0]:])
                self.assertEqual(bytes(f[-len(expected)]), content[:expected[0][1]])

    def test_empty_file_plans_nothing(self):
        path = self.write("empty.txt", b"")
        with vorlane.open(path) as f:
            self.assertEqual(f.size, 0)
            for plan in (lambda: f.scan(4), lambda: f.scan_fixed(4), lambda: f.partition(3)):
                self.assertEqual(plan(), 0)
                self.assertEqual((len(f), f.ranges(), list(f)), (0, [], []))
        for source in ("mmap", "windowed", "pread"):
            self.assertEqual(vorlane.plan_partition_ranges(path, 3, source=source), [])

    def test_path_planning_matches_the_handle_in_every_mode(self):
        content = generated_records(6000)  # about 200 KiB: several 64 KiB windows
        path = self.write("records.csv", content)
        for delimiter in (b"\n", b"x\n"):
            with vorlane.open(path) as f:
                f.partition(7, delimiter)
                expected = f.ranges()
            self.assertEqual(expected[-1][1], len(content))
            for source in ("mmap", "windowed", "pread"):
                for p in (path, os.fsencode(path), pathlib.Path(path)):
                    with self.subTest(delimiter=delimiter, source=source, path_type=type(p)):
                        got = vorlane.plan_partition_ranges(p, 7, delimiter, source, 1 << 16)
                        self.assertEqual(got, expected)

    def test_small_path_plan(self):
        path = self.write("lines.txt", LINES)
        self.assertEqual(vorlane.plan_partition_ranges(path, 3, source="pread"),
                         [(0, 5), (5, 9), (9, 14)])

    def test_failed_planning_keeps_the_previous_plan(self):
        with vorlane.open(self.write("lines.txt", LINES)) as f:
            f.partition(3)
            for call in (lambda: f.partition(0), lambda: f.scan(1, b""),
                         lambda: f.partition(2, b""), lambda: f.scan("4")):
                with self.assertRaises((ValueError, TypeError)):
                    call()
                self.assertEqual((len(f), f.ranges()), (3, [(0, 5), (5, 9), (9, 14)]))

    def test_views_stay_valid_across_replanning(self):
        with vorlane.open(self.write("lines.txt", LINES)) as f:
            f.scan_fixed(4)
            first, last = f[0], f[3]
            f.partition(2)
            self.assertEqual((bytes(first), bytes(last)), (b"a\nbb", b"d\n"))
            first.release()
            last.release()


def quoted_csv(count, quote=b'"'):
    """Records whose quoted fields hold line feeds, CRLF, commas and
    doubled quotes."""
    q = quote
    rows = [b"id,text\n"]
    for i in range(count):
        text = [b"plain", q + b"two\nlines" + q, q + b"a, " + q + q + b"b" + q + q + b"\r\nc" + q,
                q + b"\n" * (i % 7) + q][i % 4]
        rows.append(b"%d,%s\n" % (i, text))
    return b"".join(rows)


class CsvPartitioning(TempFiles):
    """csv=True: every partition parses into whole records of the file, in
    order, on the handle and from the path in every mode."""

    def parse(self, data, quote):
        return list(csv.reader(io.StringIO(data.decode(), newline=""), quotechar=quote.decode()))

    def test_every_partition_parses_into_the_file_s_records(self):
        for quote in (b'"', b"'"):
            with self.subTest(quote=quote):
                data = quoted_csv(3000, quote)
                path = self.write("quoted.csv", data)
                whole = self.parse(data, quote)
                with vorlane.open(path) as f:
                    self.assertEqual(f.partition(16, csv=True, quote=quote), 16)
                    ranges = f.ranges()
                    self.assertEqual(sum((self.parse(bytes(view), quote) for view in f), []), whole)
                    # Line partitioning of the same file breaks records.
                    f.partition(16)
                    self.assertNotEqual(sum((self.parse(bytes(view), quote) for view in f), []),
                                        whole)
                for source in ("mmap", "windowed", "pread"):
                    self.assertEqual(vorlane.plan_partition_ranges(
                        path, 16, source=source, window_bytes=64 * 1024, csv=True, quote=quote),
                        ranges, source)

    def test_small_files(self):
        cases = [
            # content, n, expected ranges
            (b'a\nb\n', 2, [(0, 2), (2, 4)]),                 # no quotes: lines
            (b'"a\nb"\nc\n', 2, [(0, 6), (6, 8)]),           # the target's line feed is quoted
            (b'"a\nb', 2, [(0, 4)]),                          # unclosed: the rest is one
            (b'', 3, []),
        ]
        for content, n, expected in cases:
            with self.subTest(content=content):
                path = self.write("small.csv", content)
                self.assertEqual(vorlane.plan_partition_ranges(path, n, source="pread", csv=True),
                                 expected)
                if content:
                    with vorlane.open(path) as f:
                        f.partition(n, csv=True)
                        self.assertEqual(f.ranges(), expected)


class CsvAsAReaderReadsIt(TempFiles):
    """csv=True cuts only where csv.reader ends a record: on every file of
    the table, for every n, the handle and the path in every source mode
    give one plan, and its partitions' csv.reader parses concatenate to the
    whole file's parse. (test_dask.py judges the same plans with pandas.)"""

    def plans(self, path, n, dialect):
        keywords = dict({"csv": True}, **dialect)
        with vorlane.open(path) as f:
            f.partition(n, **keywords)
            ranges = f.ranges()
        for source in ("mmap", "windowed", "pread"):
            self.assertEqual(vorlane.plan_partition_ranges(path, n, source=source,
                                                           window_bytes=64 * 1024, **keywords),
                             ranges, source)
        return ranges

    def test_partitions_parse_as_the_whole_file(self):
        files = csv_files.all_files()
        # The data sets of python3-vega-datasets and numpy's tables
        # (scripts/install-deps.sh installs them).
        self.assertGreaterEqual(len(csv_files.real_files()), 6)
        for file in files:
            if not file.reader:
                continue
            path = self.write("table.csv", file.data)
            whole = csv_files.reader_rows(file.data, file.dialect)
            for n in csv_files.partition_counts(len(whole)):
                with self.subTest(file.name, n=n):
                    ranges = self.plans(path, n, file.dialect)
                    self.assertEqual((ranges[0][0], ranges[-1][1]), (0, len(file.data)))
                    self.assertLessEqual(len(ranges), n)
                    parts = [csv_files.reader_rows(file.data[s:e], file.dialect)
                             for s, e in ranges]
                    self.assertEqual(sum(parts, []), whole)
                    if n > 1 and file.name != "unclosed quote":
                        self.assertGreater(len(ranges), 1)

    def test_the_parity_rule_breaks_these_files(self):
        # What the table's derived files are for: the first CSV rule, still
        # there as csv="rfc4180", cuts inside their records or not at all.
        for file in csv_files.derived_files():
            if not (file.reader and file.parity_breaks):
                continue
            with self.subTest(file.name):
                path = self.write("table.csv", file.data)
                whole = csv_files.reader_rows(file.data, file.dialect)
                quote = file.dialect.get("quote", b'"') or b'"'
                faults = 0
                for n in (2, 7, 16, 64):
                    ranges = vorlane.plan_partition_ranges(path, n, csv="rfc4180", quote=quote)
                    parsed = sum((csv_files.reader_rows(file.data[s:e], file.dialect)
                                  for s, e in ranges), [])
                    ours = self.plans(path, n, file.dialect)
                    if parsed != whole or len(ranges) < len(ours):
                        faults += 1
                self.assertGreater(faults, 0)

    def test_small_files(self):
        # (content, planner keywords, n, expected ranges), by hand from the
        # reader's rule.
        cases = [
            (b'a"b\nc\n', {}, 2, [(0, 4), (4, 6)]),                 # a bare quote is data
            (b'"a"b\nc\n', {}, 2, [(0, 5), (5, 7)]),               # so is one after the quotes
            (b'x\ry\r\nz\r', {}, 3, [(0, 2), (2, 5), (5, 7)]),    # CR, CRLF whole, CR
            (b'a\\\nb\nc\n', {"escape": b"\\"}, 2, [(0, 5), (5, 7)]),  # an escaped LF
            (b'#"\na\nb\n', {"comment": b"#"}, 3, [(0, 3), (3, 5), (5, 7)]),
            (b'"a\nb\n', {"quote": None}, 2, [(0, 3), (3, 5)]),      # quotes as data
            (b'a\nb;c;', {"lineterminator": b";"}, 2, [(0, 4), (4, 6)]),
            (b'\xef\xbb\xbf"\n"\nb\n', {}, 2, [(0, 7), (7, 9)]),  # the BOM is skipped
            (b'"\t"\t\n"\n', {"sep": b"\t"}, 2, [(0, 5), (5, 7)]),  # then unclosed
            (b"'a\nb'\nc\n", {"quote": b"'"}, 3, [(0, 6), (6, 8)]),
            (b"'a\nb'\nc\n", {"csv": csv.excel}, 3, [(0, 3), (3, 6), (6, 8)]),
        ]
        for content, keywords, n, expected in cases:
            with self.subTest(content=content, keywords=keywords):
                path = self.write("small.csv", content)
                self.assertEqual(self.plans(path, n, keywords), expected)

    def test_dialects_and_their_names(self):
        data = b"".join(b'%d\t"tab\there\nx"\t5\'10"\n' % i for i in range(200))
        path = self.write("tabs.csv", data)
        by_keywords = vorlane.plan_partition_ranges(path, 9, csv=True, sep=b"\t")

        class Sniffed(csv.Dialect):
            delimiter = "\t"
            quotechar = '"'
            doublequote = True
            lineterminator = "\r"  # for writing: the reader ignores it
            quoting = csv.QUOTE_MINIMAL
            skipinitialspace = False

        for dialect in ("excel-tab", csv.excel_tab, csv.excel_tab(), csv.get_dialect("excel-tab"),
                        Sniffed):
            with self.subTest(dialect=dialect):
                self.assertEqual(vorlane.plan_partition_ranges(path, 9, csv=dialect), by_keywords)
                with vorlane.open(path) as f:
                    f.partition(9, csv=dialect)
                    self.assertEqual(f.ranges(), by_keywords)
        self.assertEqual(len(by_keywords), 9)

        class NoQuotes(Sniffed):
            quoting = csv.QUOTE_NONE

        self.assertEqual(vorlane.plan_partition_ranges(path, 9, csv=NoQuotes),
                         vorlane.plan_partition_ranges(path, 9, csv=True, sep=b"\t", quote=None))

    def test_bad_dialects_raise_value_errors_and_keep_the_plan(self):
        path = self.write("lines.txt", LINES)

        class Spaces(csv.excel):
            skipinitialspace = True

        class Wide(csv.excel):
            delimiter = "\u00a7"

        cases = [
            # (keywords, error, the message's words)
            ({"sep": b'"'}, ValueError, "dialect bytes must differ from each other"),
            ({"escape": b","}, ValueError, "dialect bytes must differ from each other"),
            ({"comment": b'"'}, ValueError, "dialect bytes must differ from each other"),
            ({"quote": None, "sep": b"#", "comment": b"#"}, ValueError, "must differ"),
            ({"sep": b"\n"}, ValueError, "cannot be CR or LF"),
            ({"quote": b"\r"}, ValueError, "cannot be CR or LF"),
            ({"sep": b""}, ValueError, "sep must be exactly one byte"),
            ({"escape": b"ab"}, ValueError, "escape must be exactly one byte"),
            ({"lineterminator": b"\r\n"}, ValueError, "lineterminator must be exactly one byte"),
            ({"sep": ","}, TypeError, "sep must be bytes"),
            ({"comment": 35}, TypeError, "comment must be a bytes-like object"),
            ({"csv": "no-such-dialect"}, ValueError, "excel-tab"),
            ({"csv": 3}, TypeError, "csv must be a bool, a csv dialect or its name"),
            ({"csv": Spaces}, ValueError, "skipinitialspace"),
            ({"csv": Wide}, ValueError, "2 bytes in UTF-8"),
            ({"csv": "excel", "sep": b";"}, ValueError, "either by the csv dialect"),
            ({"csv": "rfc4180", "escape": b"\\"}, ValueError, "counts quotes only"),
            ({"csv": "rfc4180", "quote": None}, ValueError, "needs a quote byte"),
            ({"csv": False, "sep": b";"}, ValueError, "give them with csv=True"),
        ]
        with vorlane.open(path) as f:
            f.partition(3)
            for keywords, error, words in cases:
                keywords = dict({"csv": True}, **keywords)
                with self.subTest(keywords=keywords):
                    with self.assertRaises(error) as caught:
                        f.partition(2, **keywords)
                    self.assertIn(words, str(caught.exception))
                    with self.assertRaises(error) as caught:
                        vorlane.plan_partition_ranges(path, 2, **keywords)
                    self.assertIn(words, str(caught.exception))
                    self.assertEqual(f.ranges(), [(0, 5), (5, 9), (9, 14)])

    def test_the_parity_rule_stays_reachable(self):
        data = b'a,5\'10"\nb\n"c\nd"\n'
        path = self.write("parity.csv", data)
        with vorlane.open(path) as f:
            f.partition(3, csv="rfc4180")
            # The bare quote opens a quoted field to the parity rule: no
            # record ends until the line end after the next quote.
            self.assertEqual(f.ranges(), [(0, 13), (13, 16)])
            f.partition(3, csv=True)
            self.assertEqual(f.ranges(), [(0, 8), (8, 10), (10, 16)])
        self.assertEqual(vorlane.plan_partition_ranges(path, 3, csv="rfc4180"),
                         [(0, 13), (13, 16)])


class PlanFromPathReadsOnce(TempFiles):
    """A CSV plan from a path reads each byte of its file once: one planning
    call, into an array as large as the plan can be."""

    def test_each_byte_is_read_once(self):
        why = traced_reads.unavailable()
        if why:
            self.skipTest(why)
        # Several of the planner's 1 MiB windows; a quoted line feed in
        # every record, and records long enough to keep the plans short.
        data = b"".join(b'%d,"%s\n%s"\n' % (i, b"x" * (i % 900), b"y" * 500) for i in range(3000))
        path = self.write("big.csv", data)
        env = dict(os.environ, PYTHONPATH=BINDING_DIR)
        # Far more partitions than records: the array is sized by the file.
        for n in (8, 10 ** 12):
            with self.subTest(n=n):
                script = ("import json, sys, vorlane; print(json.dumps(vorlane.plan_partition_ranges("
                          "sys.argv[1], %d, source='pread', csv=True)))" % n)
                rc, out, err, reads = traced_reads.reads_of(
                    path, [sys.executable, "-c", script, path], env=env)
                self.assertEqual(rc, 0, err)
                ranges = json.loads(out)
                self.assertEqual((ranges[0][0], ranges[-1][1]), (0, len(data)))
                # The first bytes are read once more, on their own, to tell
                # a compressed file from a plain one.
                probe = (0, 18)
                self.assertIn(probe, reads)
                reads.remove(probe)
                self.assertEqual(traced_reads.overlaps(reads), [])
                total = sum(length for _, length in reads)
                # One pass up to the last boundary, and no further than the end.
                self.assertGreaterEqual(total, ranges[-1][0])
                self.assertLessEqual(total, len(data) + 4096)


class NamesResolveAsInTheLibrary(TempFiles):
    """File names are bytes, opened as given; only when no file has the
    exact name, the library opens the name with its ill-formed UTF-8
    replaced by U+FFFD. read_range resolves a name the same way, so a range
    planned from a name can be read back through it."""

    # A name, and the same name with each maximal ill-formed subpart replaced.
    NAMES = [
        (b"caf\xe9.txt", "caf\ufffd.txt"),  # Latin-1
        (b"\xe2\x82.txt", "\ufffd.txt"),  # a three-byte sequence cut short
        (b"\xed\xa0\x80.txt", "\ufffd\ufffd\ufffd.txt"),  # an encoded surrogate
        (b"\xc0\xaf-\xf0\x9f\x98.txt", "\ufffd\ufffd-\ufffd.txt"),  # overlong; a cut four-byte
    ]
    EXACT = b"the exact name\n"
    REPLACED = b"the replaced\nname\n"

    def contents(self, given):
        """The file's bytes through every way in: the library's handle, its
        path planners, and read_range over what they planned."""
        seen = []
        with vorlane.open(given) as f:
            f.scan_fixed(1 << 20)
            seen.append(b"".join(bytes(view) for view in f))
        for source in ("mmap", "windowed", "pread"):
            for csv_plan in (False, True):
                ranges = vorlane.plan_partition_ranges(given, 2, source=source, csv=csv_plan)
                seen.append(b"".join(vorlane.read_range(given, s, e) for s, e in ranges))
        return seen

    def test_a_name_that_plans_also_reads(self):
        directory = os.fsencode(self.dir)
        for name, replaced in self.NAMES:
            path = os.path.join(directory, name)
            neighbour = os.path.join(directory, replaced.encode())
            for given in (path, os.fsdecode(path), pathlib.Path(os.fsdecode(path))):
                with self.subTest(name=name, path_type=type(given)):
                    with open(neighbour, "wb") as f:
                        f.write(self.REPLACED)
                    self.assertEqual(self.contents(given), [self.REPLACED] * 7)
                    with open(path, "wb") as f:
                        f.write(self.EXACT)
                    self.assertEqual(self.contents(given), [self.EXACT] * 7)  # the exact name wins
                    os.unlink(path)
                    os.unlink(neighbour)
                    # Missing: the same error everywhere, naming the path as given.
                    for call in (lambda: vorlane.open(given),
                                 lambda: vorlane.plan_partition_ranges(given, 2, source="mmap"),
                                 lambda: vorlane.plan_partition_ranges(given, 2, source="pread"),
                                 lambda: vorlane.read_range(given, 0, 1)):
                        with self.assertRaises(FileNotFoundError) as caught:
                            call()
                        self.assertEqual(caught.exception.filename, os.fsdecode(path))


class Errors(TempFiles):
    def test_open_failures_raise_the_errno_s_os_error(self):
        plain = self.write("plain.txt", LINES)
        cases = [
            ("missing", os.path.join(self.dir, "missing.csv"), FileNotFoundError, errno.ENOENT),
            ("directory", self.dir, IsADirectoryError, errno.EISDIR),
            ("under a file", os.path.join(plain, "x"), NotADirectoryError, errno.ENOTDIR),
        ]
        if os.geteuid() != 0:
            locked = self.write("locked.txt", LINES)
            os.chmod(locked, 0)
            cases.append(("no access", locked, PermissionError, errno.EACCES))
        for name, path, error, code in cases:
            for given in (path, os.fsencode(path), pathlib.Path(path)):
                with self.subTest(name, path_type=type(given)), self.assertRaises(error) as caught:
                    vorlane.open(given)
                self.assertIs(type(caught.exception), error)
                self.assertEqual((caught.exception.errno, caught.exception.filename), (code, path))
                self.assertEqual(caught.exception.strerror,
                                 "failed to open or map file: " + os.strerror(code))
                self.assertIn(repr(path), str(caught.exception))

    def test_path_planning_failures(self):
        lines = self.write("lines.txt", LINES)
        missing = os.path.join(self.dir, "missing.csv")
        for source, text in [
                ("mmap", "range planning failed: failed to open or map file: No such file or directory"),
                ("windowed", "range planning failed: No such file or directory (os error 2)"),
                ("pread", "range planning failed: No such file or directory (os error 2)")]:
            with self.subTest(source), self.assertRaises(FileNotFoundError) as caught:
                vorlane.plan_partition_ranges(missing, 2, b"\n", source)
            self.assertEqual((caught.exception.strerror, caught.exception.filename), (text, missing))
        with self.assertRaises(IsADirectoryError):
            vorlane.plan_partition_ranges(self.dir, 2, source="pread")
        for args in [(lines, 2, b"\n", "windowed", 1024), (lines, 0, b"\n", "pread"),
                     (lines, 2, b"", "pread"), (lines, 2, b"\n", "mmapp")]:
            with self.subTest(args=args), self.assertRaises(ValueError):
                vorlane.plan_partition_ranges(*args)

    def test_every_entry_point_raises_the_errno_the_library_recorded(self):
        # The errno comes from the library's own failed call: a pipe is an
        # "Illegal seek" (its size-0 probe cannot read at an offset), not a
        # guess made by opening it again; a pseudo-file that reports size 0
        # but reads bytes is no system error at all.
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        missing = os.path.join(self.dir, "missing.csv")
        calls = [("open", lambda p: vorlane.open(p))]
        for source in ("mmap", "windowed", "pread"):
            for csv_rule in (False, True):
                calls.append(("plan %s csv=%s" % (source, csv_rule),
                              lambda p, s=source, c=csv_rule:
                              vorlane.plan_partition_ranges(p, 2, source=s, csv=c)))
        for name, call in calls:
            for path, error, code in [(missing, FileNotFoundError, errno.ENOENT),
                                      (self.dir, IsADirectoryError, errno.EISDIR),
                                      (fifo, OSError, errno.ESPIPE)]:
                with self.subTest(name, path=path), self.assertRaises(OSError) as caught:
                    call(path)
                self.assertIs(type(caught.exception), error)
                self.assertEqual((caught.exception.errno, caught.exception.filename), (code, path))
                self.assertIn(os.strerror(code), caught.exception.strerror)
            with self.subTest(name, path="/proc/self/status"), \
                    self.assertRaises(vorlane.VorlaneError) as caught:
                call("/proc/self/status")
            self.assertIn("file reports size 0 but has content", caught.exception.message)
            self.assertEqual(caught.exception.path, "/proc/self/status")

    def test_a_function_the_library_lacks_is_named_when_first_called(self):
        from vorlane import _loader
        lib = _loader.library()
        # A function of a release the loaded library predates.
        _loader._LATER["vorlane_from_the_future"] = ("9.9.0", ctypes.c_int32, [])
        self.addCleanup(_loader._LATER.pop, "vorlane_from_the_future")
        with self.assertRaises(vorlane.VorlaneError) as caught:
            lib.vorlane_from_the_future()
        text = str(caught.exception)
        for part in ("vorlane_from_the_future", "9.9.0", "0x%x" % vorlane.abi_version(),
                     vorlane.library_path()):
            self.assertIn(part, text)
        # The functions the library has are found, declared and kept.
        self.assertEqual(lib.vorlane_last_errno(), 0)
        self.assertIs(lib.vorlane_get_range, lib.vorlane_get_range)
        self.assertEqual(lib.vorlane_get_range.argtypes[2], ctypes.POINTER(_loader.ByteRangeRecord))

    def test_bad_arguments_raise_python_errors(self):
        lines = self.write("lines.txt", LINES)
        with vorlane.open(lines) as f:
            # One exception type per kind of mistake, whatever the bad value.
            cases = [
                (lambda: f.partition(0), ValueError),
                (lambda: f.partition(-1), ValueError),
                (lambda: f.partition(1 << 64), ValueError),
                (lambda: f.scan(-1), ValueError),
                (lambda: f.scan_fixed(1 << 64), ValueError),
                (lambda: f.scan(4, b""), ValueError),
                (lambda: f.partition(2.0), TypeError),
                (lambda: f.scan(4, "\n"), TypeError),
                (lambda: f.partition(2, 10), TypeError),
                (lambda: f["0"], TypeError),
                (lambda: f.reader("0"), TypeError),
                (lambda: vorlane.open(lines + "\0x"), ValueError),
                (lambda: vorlane.open(3), TypeError),
                (lambda: vorlane.plan_partition_ranges(lines, 2, source="mmapp"), ValueError),
                (lambda: vorlane.plan_partition_ranges(lines, -2), ValueError),
                (lambda: vorlane.plan_partition_ranges(lines, 0), ValueError),
                (lambda: vorlane.read_range(lines, -1, 2), ValueError),
                (lambda: vorlane.read_range(lines, 3, 2), ValueError),
                (lambda: vorlane.read_range(lines, 0, 2.5), TypeError),
                # A CSV quote is one byte, like any other byte argument.
                (lambda: f.partition(2, csv=True, quote=b""), ValueError),
                (lambda: f.partition(2, csv=True, quote=b"''"), ValueError),
                (lambda: f.partition(2, csv=True, quote='"'), TypeError),
                (lambda: f.partition(2, csv=True, quote=34), TypeError),
                (lambda: f.partition(0, csv=True), ValueError),
                (lambda: f.partition(2, b",", csv=True), ValueError),
                (lambda: vorlane.plan_partition_ranges(lines, 2, csv=True, quote=b""), ValueError),
                (lambda: vorlane.plan_partition_ranges(lines, 2, csv=True, quote=b"ab"), ValueError),
                (lambda: vorlane.plan_partition_ranges(lines, 2, csv=True, quote='"'), TypeError),
                (lambda: vorlane.plan_partition_ranges(lines, 2, b";", csv=True), ValueError),
            ]
            for call, error in cases:
                with self.subTest(error=error), self.assertRaises(error):
                    call()

    def test_index_out_of_range(self):
        with vorlane.open(self.write("lines.txt", LINES)) as f:
            with self.assertRaises(IndexError):
                f[0]  # no plan yet
            f.scan_fixed(4)
            for index in (4, -5, 1 << 70):
                with self.subTest(index=index), self.assertRaises(IndexError):
                    f[index]

    def test_each_thread_reads_its_own_error(self):
        lines = self.write("lines.txt", LINES)
        missing = os.path.join(self.dir, "missing.csv")
        failures = []

        def open_missing():
            for _ in range(300):
                try:
                    vorlane.open(missing)
                except FileNotFoundError as e:
                    if e.strerror != "failed to open or map file: No such file or directory":
                        failures.append(e.strerror)

        def plan_missing():
            for _ in range(300):
                try:
                    vorlane.plan_partition_ranges(missing, 2, source="pread")
                except FileNotFoundError as e:
                    if e.strerror != "range planning failed: No such file or directory (os error 2)":
                        failures.append(e.strerror)

        def plan_lines():
            for _ in range(300):
                if vorlane.plan_partition_ranges(lines, 3) != [(0, 5), (5, 9), (9, 14)]:
                    failures.append("wrong plan")

        threads = [threading.Thread(target=t) for t in (open_missing, plan_missing, plan_lines) * 2]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])


class MemorySafety(TempFiles):
    def test_views_are_read_only_and_point_into_one_mapping(self):
        content = generated_records(500)
        with vorlane.open(self.write("records.csv", content)) as f:
            f.scan(1000)
            ranges = f.ranges()
            views = list(f)
            base = ctypes.addressof(views[0].obj)
            for view, (start, end) in zip(views, ranges):
                self.assertTrue(view.readonly)
                self.assertEqual((view.format, view.nbytes), ("B", end - start))
                self.assertEqual(ctypes.addressof(view.obj) - base, start)
                with self.assertRaises(TypeError):
                    view[0] = 0
            again = f[1]
            self.assertEqual(ctypes.addressof(again.obj), ctypes.addressof(views[1].obj))
            for view in views + [again]:
                view.release()

    def test_the_mapping_lives_until_the_file_is_closed_and_its_last_view_is_gone(self):
        # Each way of holding on to the mapping, let go in turn; under ASan the
        # reads after close would be caught if the mapping were gone.
        path = self.write("lives.txt", LINES)
        real = os.path.realpath(path)
        f = vorlane.open(path)
        f.scan_fixed(4)
        view = f[1]
        part = view[1:3]   # a slice shares the view's buffer
        reader = f.reader(3)
        chunks = f[0:2]
        f.close()          # never refused
        self.assertTrue(f.closed)
        f.close()          # closing again does nothing
        self.assertEqual((bytes(view), bytes(part), reader.read(), bytes(chunks[0])),
                         (b"\nccc", b"cc", b"d\n", b"a\nbb"))
        for let_go in (lambda: view.release(), lambda: chunks.clear(), lambda: reader.close()):
            self.assertIn(real, mapped_paths())
            let_go()
        self.assertIn(real, mapped_paths())
        self.assertEqual(bytes(part), b"cc")
        del part
        self.assertNotIn(real, mapped_paths())

    def test_leaving_with_never_raises_and_never_hides_the_block_s_exception(self):
        path = self.write("lines.txt", LINES)
        with vorlane.open(path) as f:
            f.partition(2)
            chunks = list(f)
            first = f[0]
        self.assertTrue(f.closed)
        self.assertEqual([bytes(c) for c in chunks], [LINES[:9], LINES[9:]])
        self.assertEqual(bytes(first), LINES[:9])
        with self.assertRaises(KeyError) as caught:
            with vorlane.open(path) as f:
                f.partition(2)
                view = f[1]
                raise KeyError("from the block")
        self.assertEqual(caught.exception.args, ("from the block",))
        self.assertIsNone(caught.exception.__context__)
        self.assertEqual(bytes(view), LINES[9:])
        del chunks, first, view, caught
        gc.collect()
        self.assertNotIn(os.path.realpath(path), mapped_paths())

    def test_a_view_keeps_its_file_mapped(self):
        path = self.write("kept-alive.txt", LINES)
        f = vorlane.open(path)
        f.scan_fixed(4)
        view = f[3]
        del f
        gc.collect()
        self.assertIn(os.path.realpath(path), mapped_paths())
        self.assertEqual(bytes(view), b"d\n")
        del view
        self.assertNotIn(os.path.realpath(path), mapped_paths())

    def test_close_unmaps_and_later_use_raises(self):
        path = self.write("closed.txt", LINES)
        f = vorlane.open(path)
        f.partition(2)
        with f:
            pass
        self.assertNotIn(os.path.realpath(path), mapped_paths())
        for call in (lambda: f.scan(1), lambda: f.scan_fixed(1), lambda: f.partition(1),
                     lambda: f[0], lambda: len(f), lambda: f.ranges(), lambda: list(f),
                     lambda: f.size, lambda: f.__enter__(), lambda: f.reader(0),
                     lambda: f[0:1]):
            with self.assertRaises(ValueError):
                call()

    def test_a_file_cannot_be_copied_or_reopened_in_place(self):
        with vorlane.open(self.write("lines.txt", LINES)) as f:
            for call in (lambda: copy.copy(f), lambda: copy.deepcopy(f), lambda: pickle.dumps(f)):
                with self.assertRaises(TypeError):
                    call()
            with self.assertRaises(RuntimeError):
                f.__init__(self.write("other.txt", CRLF))
            f.partition(1)
            self.assertEqual(f.ranges(), [(0, 14)])

    def test_threads_share_a_file(self):
        content = generated_records(2000)
        with vorlane.open(self.write("records.csv", content)) as f:
            f.partition(8)
            expected = [content[s:e] for s, e in f.ranges()]
            wrong = []
            stop = threading.Event()

            def read():
                for round_ in range(100):
                    for i, chunk in enumerate(expected):
                        with f[i] as view:
                            if bytes(view) != chunk:
                                wrong.append((round_, i))

            def replan():
                # Same plan again and again, racing the readers.
                while not stop.is_set():
                    f.partition(8)

            readers = [threading.Thread(target=read) for _ in range(3)]
            planner = threading.Thread(target=replan)
            planner.start()
            for t in readers:
                t.start()
            for t in readers:
                t.join()
            stop.set()
            planner.join()
            self.assertEqual(wrong, [])

    def test_closing_while_other_threads_read_their_views(self):
        content = generated_records(3000)
        path = self.write("records.csv", content)
        f = vorlane.open(path)
        f.partition(6)
        expected = [content[s:e] for s, e in f.ranges()]
        held = [(f[i], f.reader(i)) for i in range(len(expected))]
        wrong = []
        started = threading.Barrier(len(held) + 1)

        def read(i, view, reader):
            started.wait()
            for _ in range(200):
                reader.seek(0)
                if bytes(view) != expected[i] or reader.read() != expected[i]:
                    wrong.append(i)
            view.release()
            reader.close()

        threads = [threading.Thread(target=read, args=(i, v, r)) for i, (v, r) in enumerate(held)]
        del held
        for t in threads:
            t.start()
        started.wait()
        f.close()
        for t in threads:
            t.join()
        self.assertEqual(wrong, [])
        self.assertNotIn(os.path.realpath(path), mapped_paths())


class Readers(TempFiles):
    CSV = b"id,name\r\n1,\"a, b\"\r\n2,c\r\n3,\"d\"\"e\"\r\n4,f"

    def test_a_reader_is_a_seekable_binary_file_over_its_chunk(self):
        with vorlane.open(self.write("lines.txt", LINES)) as f:
            f.partition(2)           # "a\nbb\nccc\n" and "dddd\n"
            reader = f.reader(0)
            self.assertIsInstance(reader, io.RawIOBase)
            self.assertTrue(reader.readable() and reader.seekable() and not reader.writable())
            self.assertEqual(bytes(reader.getbuffer()), LINES[:9])
            self.assertEqual((reader.read(3), reader.tell()), (b"a\nb", 3))
            buffer = bytearray(4)
            self.assertEqual((reader.readinto(buffer), bytes(buffer)), (4, b"b\ncc"))
            self.assertEqual(reader.read(), b"c\n")
            self.assertEqual((reader.read(), reader.read(5)), (b"", b""))
            self.assertEqual(reader.seek(-4, io.SEEK_END), 5)
            self.assertEqual(reader.readline(), b"ccc\n")
            self.assertEqual(reader.seek(1), 1)
            self.assertEqual(reader.readline(1), b"\n")
            self.assertEqual(reader.seek(100), 100)
            self.assertEqual((reader.read(), reader.readinto(buffer)), (b"", 0))
            reader.seek(0)
            self.assertEqual(list(reader), [b"a\n", b"bb\n", b"ccc\n"])
            self.assertEqual(f.reader(-1).readlines(), [b"dddd\n"])
            with self.assertRaises(ValueError):
                reader.seek(-1)
            with self.assertRaises(IndexError):
                f.reader(2)
            reader.close()
            for call in (reader.read, reader.tell, lambda: reader.seek(0), reader.readline):
                with self.assertRaises(ValueError):
                    call()

    def test_long_lines_and_buffered_reading(self):
        line = b"x" * 100000 + b"\n"
        with vorlane.open(self.write("long.txt", line * 3)) as f:
            f.partition(3)
            self.assertEqual(f.reader(1).readline(), line)
            buffered = io.BufferedReader(f.reader(2), buffer_size=4096)
            self.assertEqual(buffered.read(), line)

    def test_text_and_csv_parsers_read_a_chunk(self):
        path = self.write("table.csv", self.CSV)
        with vorlane.open(path) as f:
            f.partition(2, b"\r\n")
            rows = []
            for i in range(len(f)):
                with io.TextIOWrapper(f.reader(i), encoding="utf-8", newline="") as text:
                    rows += list(csv.reader(text))
        self.assertEqual(rows, list(csv.reader(io.StringIO(self.CSV.decode(), newline=""))))
        self.assertEqual(rows[1], ["1", "a, b"])


class Slices(TempFiles):
    def test_slices_give_lists_of_views(self):
        with vorlane.open(self.write("lines.txt", LINES)) as f:
            f.scan_fixed(4)         # a\nbb ccc\n dddd \n
            chunks = [LINES[i:i + 4] for i in range(0, 14, 4)]
            for index in [slice(0, 2), slice(None), slice(1, None, 2), slice(-2, None),
                          slice(3, 1), slice(10, 20), slice(None, None, -1)]:
                with self.subTest(index=index):
                    views = f[index]
                    self.assertIsInstance(views, list)
                    self.assertEqual([bytes(v) for v in views], chunks[index])


class ReadRange(TempFiles):
    def test_reads_exactly_the_range(self):
        content = generated_records(3000)
        path = self.write("records.csv", content)
        ranges = vorlane.plan_partition_ranges(path, 5, source="pread")
        self.assertEqual(b"".join(vorlane.read_range(path, s, e) for s, e in ranges), content)
        for start, end in [(0, 0), (7, 7), (3, 10), (0, len(content)), (len(content), len(content))]:
            for given in (path, pathlib.Path(path), os.fsencode(path)):
                with self.subTest(start=start, end=end, path_type=type(given)):
                    self.assertEqual(vorlane.read_range(given, start, end), content[start:end])

    def test_a_range_past_the_end_or_a_missing_file(self):
        path = self.write("lines.txt", LINES)
        with self.assertRaisesRegex(ValueError, "past the end"):
            vorlane.read_range(path, 10, 15)
        missing = os.path.join(self.dir, "missing")
        with self.assertRaises(FileNotFoundError) as caught:
            vorlane.read_range(missing, 0, 1)
        self.assertEqual(caught.exception.filename, missing)
        with self.assertRaises(IsADirectoryError) as caught:
            vorlane.read_range(self.dir, 0, 1)
        self.assertEqual(caught.exception.filename, self.dir)

    def test_a_range_read_in_pieces(self):
        # How Dask's workers hand a partition to pandas: the header line,
        # then the range, read a piece at a time, straight from the file,
        # through the buffered stream or as bytes objects of their own.
        content = generated_records(3000)
        path = self.write("records.csv", content)
        start, end = 1000, len(content) - 999
        readers = [("buffered", open_planned_range, lambda stream, n: stream.read(n)),
                   ("pieces", open_range_file, lambda stream, n: stream.piece(n))]
        for reader, opener, take in readers:
            for piece in (1, 7, 4096, 1 << 20):
                with self.subTest(reader=reader, piece=piece), \
                        opener(path, start, end, prefix=b"id,name\n") as stream:
                    got = b"".join(iter(lambda: take(stream, piece), b""))
                    self.assertEqual(got, b"id,name\n" + content[start:end])
            with self.subTest(reader=reader), self.assertRaisesRegex(ValueError, "past the end"):
                opener(path, 0, len(content) + 1)
        # A file cut short while its range is read fails, never gives
        # fewer bytes (the file is larger than what one read takes).
        content = content * (1 + (4 << 20) // len(content))
        for reader, opener, take in readers:
            with self.subTest(reader=reader):
                path = self.write("records.csv", content)
                with opener(path, 0, len(content)) as stream:
                    take(stream, 10)
                    os.truncate(path, 100)
                    with self.assertRaisesRegex(ValueError, r"past the end .*\(100 bytes\)"):
                        while take(stream, 1 << 16):
                            pass

    def test_what_no_file_holds_is_refused_before_reading(self):
        # A pipe with no writer fails at once, as the planner fails on it
        # (an alarm turns a hang into a failure); a range larger than the
        # file fails as a range, not as the memory a buffer would take.
        path = self.write("lines.txt", LINES)
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        signal.signal(signal.SIGALRM, lambda *_: self.fail("read_range waited on a pipe"))
        self.addCleanup(signal.signal, signal.SIGALRM, signal.SIG_DFL)
        for given, error, code in [(fifo, OSError, errno.ESPIPE),
                                   (self.dir, IsADirectoryError, errno.EISDIR)]:
            with self.subTest(given), self.assertRaises(error) as caught:
                signal.alarm(10)
                try:
                    vorlane.read_range(given, 0, 1)
                finally:
                    signal.alarm(0)
            self.assertEqual((caught.exception.errno, caught.exception.filename), (code, given))
            with self.assertRaises(error) as planned:
                vorlane.plan_partition_ranges(given, 1, source="pread")
            self.assertEqual(caught.exception.strerror, planned.exception.strerror)
        for end in (len(LINES) + 1, 2 ** 40, 2 ** 63, 2 ** 64 - 1):
            with self.subTest(end=end), self.assertRaisesRegex(ValueError, "past the end"):
                vorlane.read_range(path, 0, end)
        # The library plans /dev/null as an empty file; it reads as one.
        self.assertEqual(vorlane.read_range("/dev/null", 0, 0), b"")


# The tools that write and read the compressed files run without the
# sanitizer runtime that a sanitizer build preloads into this interpreter
# (GNU split, for one, aborts under it).
TOOLS_ENV = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}

COMPRESSORS = {
    # name: (shell command writing {out} from {in}, the command decoding it)
    "gzip": ("gzip -c {in} > {out}", "gzip -dc"),
    "gzip_members": ("split -b 40000 {in} {out}.p_ && for p in {out}.p_*; do gzip -c $p; done > {out}",
                     "gzip -dc"),
    "bgzip": ("bgzip -c {in} > {out}", "gzip -dc"),
    "pzstd": ("pzstd -q -1 -p 2 -c {in} > {out}", "zstd -dc -q"),
    "zstd_frames": ("split -b 40000 {in} {out}.p_ && for p in {out}.p_*; do zstd -q -c $p; done > {out}",
                    "zstd -dc -q"),
}


class CompressedFiles(TempFiles):
    """gzip, BGZF and zstd files written by the real tools plan in
    uncompressed coordinates exactly as their decoded bytes plan, and read
    back, partition by partition, to what gzip -dc / zstd -dc give."""

    def setUp(self):
        super().setUp()
        os.environ["XDG_CACHE_HOME"] = os.path.join(self.dir, "cache")
        self.addCleanup(os.environ.pop, "XDG_CACHE_HOME", None)
        self.plain = self.write("records.csv", b"a,b\n" + b"".join(
            b'%d,"two\nlines %s"\n' % (i, b"y" * (i % 37)) if i % 5 == 0 else
            b"%d,%s\n" % (i, b"x" * (i * 7919 % 61)) for i in range(60000)))

    def compressed(self, name):
        command = COMPRESSORS[name][0].replace("{in}", "'%s'" % self.plain).replace(
            "{out}", "'%s'" % os.path.join(self.dir, "records." + name))
        subprocess.run(command, shell=True, check=True, env=TOOLS_ENV)
        path = os.path.join(self.dir, "records." + name)
        decoded = subprocess.run(COMPRESSORS[name][1] + " '%s'" % path, shell=True, check=True,
                                 stdout=subprocess.PIPE, env=TOOLS_ENV).stdout
        return path, decoded

    def test_partitions_are_those_of_the_decoded_bytes_and_read_back_whole(self):
        decoded_path = self.write("decoded.csv", b"")
        for name in COMPRESSORS:
            path, decoded = self.compressed(name)
            with open(decoded_path, "wb") as f:
                f.write(decoded)
            for n, csv_rule in ((1, False), (7, False), (7, True), (40, True)):
                with self.subTest(tool=name, n=n, csv=csv_rule):
                    ranges = vorlane.plan_partition_ranges(path, n, csv=csv_rule)
                    want = vorlane.plan_partition_ranges(decoded_path, n, csv=csv_rule)
                    self.assertEqual([tuple(r) for r in ranges], want)
                    self.assertTrue(all(isinstance(r, vorlane.CompressedRange) for r in ranges))
                    parts = [vorlane.read_compressed_range(path, r) for r in ranges]
                    self.assertTrue(b"".join(parts) == decoded)
                    self.assertTrue(all(p.endswith(b"\n") for p in parts))

    def test_open_gives_partitions_and_readers(self):
        path, decoded = self.compressed("bgzip")
        with vorlane.open(path) as f:
            self.assertIsInstance(f, vorlane.CompressedFile)
            self.assertEqual(f.format, "bgzf")
            self.assertEqual(f.size, len(decoded))
            self.assertEqual(f.partition(5, csv=True), 5)
            rows = []
            for i in range(len(f)):
                rows.extend(csv.reader(io.TextIOWrapper(f.reader(i), newline="")))
            self.assertEqual(rows, list(csv.reader(io.StringIO(decoded.decode(), newline=""))))
            self.assertEqual(bytes(f[-1]), decoded[f.ranges()[-1].start:])

    def test_a_reader_pulls_a_long_partition_on_the_reading_thread(self):
        # Far more pieces than one read takes, through each way a stream is
        # read (a buffered file, readinto, a TextIOWrapper's read1, pandas'
        # piece): the bytes come from the library as they are asked for, on
        # the reading thread, and no thread is ever started.
        self.plain = self.write("long.csv", b"".join(b"%d,%s\n" % (i, b"z" * (i % 97))
                                                      for i in range(200000)))
        threads = threading.active_count()
        for name in ("gzip", "pzstd"):
            path, decoded = self.compressed(name)
            with self.subTest(tool=name), vorlane.open(path) as f:
                f.partition(1)
                self.assertGreater(len(decoded), 30 * 256 * 1024)
                self.assertTrue(f.reader(0).read() == decoded)
                with f.reader(0) as reader:
                    pieces = iter(lambda: reader.read(99991), b"")
                    self.assertTrue(b"".join(pieces) == decoded)
                ranges = vorlane.plan_partition_ranges(path, 3)
                text = decoded.decode()
                for part in ranges:
                    resume = (part.resume_at, part.skip)
                    want = decoded[part.start:part.end]
                    with open_compressed_range(path, part.start, part.end, None, resume,
                                               prefix=b"head\n") as stream:
                        got = bytearray()
                        buffer = bytearray(7777)
                        while True:
                            count = stream.readinto(buffer)
                            if not count:
                                break
                            got += buffer[:count]
                        self.assertTrue(bytes(got) == b"head\n" + want)
                    with open_compressed_range(path, part.start, part.end, None, resume) as stream:
                        lines = list(io.TextIOWrapper(stream, newline="\n"))
                        self.assertEqual("".join(lines), text[part.start:part.end])
                    with open_compressed_range(path, part.start, part.end, None, resume) as stream:
                        got = b"".join(iter(lambda: stream.piece(65536), b""))
                        self.assertTrue(got == want)
                # Closed after a few bytes, or dropped unread: nothing goes on.
                reader = f.reader(0)
                self.assertEqual(reader.read(5), decoded[:5])
                reader.close()
                with self.assertRaises(ValueError):
                    reader.read(5)
                self.assertEqual(threading.active_count(), threads)

    def test_a_stream_whose_last_unit_is_damaged_never_gives_its_last_bytes(self):
        # BGZF blocks at level 0 hold the output as it is, so a flipped byte
        # is noticed by its block's CRC-32 alone, checked past the range's
        # end: the read that would give the last bytes raises instead.
        path = os.path.join(self.dir, "stored.bgz")
        subprocess.run("bgzip -l 0 -c '%s' > '%s'" % (self.plain, path), shell=True, check=True,
                       env=TOOLS_ENV)
        with open(self.plain, "rb") as f:
            plain = f.read()
        with open(path, "rb") as f:
            data = bytearray(f.read())
        flipped = 150000  # in the third block of 65280 bytes
        data[data.find(plain[flipped:flipped + 40])] ^= 0x01
        with open(path, "wb") as f:
            f.write(data)
        start, end = flipped - 30000, flipped - 10
        given = bytearray()
        with open_compressed_range(path, start, end, None, (0, start)) as stream:
            with self.assertRaisesRegex(vorlane.VorlaneError, "checksum mismatch"):
                while True:
                    piece = stream.piece(4096)
                    if not piece:
                        break
                    given += piece
        self.assertTrue(bytes(given) == plain[start:start + len(given)])
        self.assertLess(len(given), end - start)

    def test_any_number_of_partitions_plans_in_memory_of_the_output(self):
        # n far past the output's length gives the plain file's plan: one
        # range per line. The ranges' array is sized by the output (read
        # from the headers or the index), and the planner runs once.
        lines = b"".join(b"%d\n" % i for i in range(30000))
        self.plain = self.write("lines.txt", lines)
        lib = vorlane._loader.library()
        calls = []
        planner = lib.vorlane_plan_compressed_ranges

        def counting(*args):
            calls.append((args[3], args[7]))  # requested partitions, capacity
            return planner(*args)

        for name in ("gzip", "bgzip", "zstd_frames"):
            path, decoded = self.compressed(name)
            for n in (10 ** 12, 10 ** 7, 5):
                with self.subTest(tool=name, n=n):
                    calls.clear()
                    lib.vorlane_plan_compressed_ranges = counting
                    try:
                        ranges = vorlane.plan_partition_ranges(path, n)
                    finally:
                        lib.vorlane_plan_compressed_ranges = planner
                    self.assertEqual([tuple(r) for r in ranges],
                                     vorlane.plan_partition_ranges(self.plain, n))
                    planning = [capacity for partitions, capacity in calls if partitions == n]
                    self.assertEqual(len(planning), 1, calls)
                    self.assertLessEqual(planning[0], min(n, len(decoded)))

    def test_a_single_zstd_frame_is_refused_before_any_index(self):
        path = os.path.join(self.dir, "one.zst")
        # Written from a pipe: the frame records no size, so planning it
        # would need an index, a whole decoding pass, made and kept first.
        subprocess.run("zstd -q -c < '%s' > '%s'" % (self.plain, path), shell=True, check=True,
                       env=TOOLS_ENV)
        cache = os.path.join(self.dir, "cache")
        for plan in (lambda: vorlane.plan_partition_ranges(path, 4),
                     lambda: vorlane.open(path).partition(4)):
            with self.assertRaisesRegex(vorlane.VorlaneError, "single frame cannot be cut"):
                plan()
            self.assertFalse(os.path.exists(cache) and os.listdir(cache))
        # One partition is the whole output: that one takes the index.
        with open(self.plain, "rb") as f:
            self.assertEqual([tuple(r) for r in vorlane.plan_partition_ranges(path, 1)],
                             [(0, len(f.read()))])

    def test_the_index_is_made_once_and_kept_by_the_files_identity(self):
        path, _ = self.compressed("gzip")
        self.assertEqual(vorlane.file_format(path), ("gzip", True))
        told = []
        index = vorlane.build_index(path, progress=lambda done, total: told.append((done, total)))
        self.assertTrue(told and told[-1][0] == told[-1][1] == os.path.getsize(path))
        self.assertLess(len(index), os.path.getsize(path) * 0.02)
        vorlane.plan_partition_ranges(path, 3)
        cache = os.path.join(self.dir, "cache", "vorlane")
        first = os.listdir(cache)
        self.assertEqual(len(first), 1)
        # A new version of the file (written over in place) gets its own
        # index; the old one goes.
        subprocess.run("gzip -1 -c '%s' > '%s'" % (self.plain, path), shell=True, check=True)
        ranges = vorlane.plan_partition_ranges(path, 3)
        second = os.listdir(cache)
        self.assertEqual(len(second), 1)
        self.assertNotEqual(first, second)
        with open(self.plain, "rb") as f:
            self.assertEqual(b"".join(vorlane.read_compressed_range(path, r) for r in ranges),
                             f.read())

    def test_damage_and_formats_not_read_fail_by_name(self):
        path, _ = self.compressed("bgzip")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        ranges = vorlane.plan_partition_ranges(path, 4)
        data[ranges[2].resume_at + 100] ^= 0xFF  # inside the block partition 2 starts in
        with open(path, "wb") as f:
            f.write(data)
        with self.assertRaisesRegex(vorlane.VorlaneError, "compressed offset") as caught:
            vorlane.read_compressed_range(path, ranges[2])
        self.assertEqual(caught.exception.code, vorlane.ErrorCode.DAMAGED)
        # The other partitions still read.
        vorlane.read_compressed_range(path, ranges[0])
        for tool, name in (("xz", "xz"), ("bzip2", "bzip2"), ("lz4 -q", "lz4")):
            packed = os.path.join(self.dir, "records." + name)
            subprocess.run("%s -c '%s' > '%s'" % (tool, self.plain, packed), shell=True, check=True)
            with self.subTest(format=name), \
                    self.assertRaisesRegex(vorlane.VorlaneError, name + "-compressed files are not") \
                    as caught:
                vorlane.plan_partition_ranges(packed, 2)
            self.assertEqual(caught.exception.code, vorlane.ErrorCode.FORMAT)


class Package(unittest.TestCase):
    def test_version_is_the_library_s(self):
        # The library's version moves on with additions (1.1.0 added the CSV
        # calls) while the interface version stays: only the majors agree.
        abi = vorlane.abi_version()
        self.assertEqual(vorlane.__version__.split(".")[0], str(abi >> 16))
        expected = os.environ.get("VORLANE_EXPECTED_VERSION")
        if expected:
            self.assertEqual(vorlane.__version__, expected)

    def test_typed_package(self):
        self.assertTrue(os.path.isfile(os.path.join(os.path.dirname(vorlane.__file__), "py.typed")))
        self.assertEqual(sorted(vorlane.__all__), sorted(set(vorlane.__all__)))
        for name in vorlane.__all__:
            self.assertTrue(hasattr(vorlane, name), name)


class DocumentedExample(TempFiles):
    """The README's Python example, run as shown, prints what the README says."""

    README = os.path.join(os.path.dirname(os.path.dirname(BINDING_DIR)), "README.md")

    def example(self):
        with open(self.README, encoding="utf-8") as readme:
            section = readme.read().split("\n## Python\n", 1)[1]
        code = section.split("```python\n", 1)[1].split("```", 1)[0]
        output = section.split("```text\n", 1)[1].split("```", 1)[0]
        return code, output

    def test_example_prints_what_the_docs_show(self):
        code, output = self.example()
        env = dict(os.environ, PYTHONPATH=BINDING_DIR)
        proc = subprocess.run([sys.executable, "-B", "-c", code], env=env, cwd=self.dir,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertEqual(proc.stdout, output)


class Loading(TempFiles):
    def python(self, code, module_dir, **env_changes):
        env = dict(os.environ)
        env.pop("VORLANE_LIBRARY", None)
        env.update(env_changes)
        env["PYTHONPATH"] = module_dir
        return subprocess.run([sys.executable, "-B", "-c", code], env=env, cwd=self.dir,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_explicit_load_of_a_bad_path_names_it(self):
        bad = os.path.join(self.dir, "libnothing.so")
        with self.assertRaises(vorlane.VorlaneError) as caught:
            vorlane.load(bad)
        self.assertIn(bad, str(caught.exception))
        self.assertTrue(os.path.exists(vorlane.library_path()))  # the earlier library stays

    def test_environment_variable_names_the_library(self):
        bad = os.path.join(self.dir, "libnothing.so")
        proc = self.python("import vorlane; vorlane.abi_version()", BINDING_DIR, VORLANE_LIBRARY=bad)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("VORLANE_LIBRARY=" + bad, proc.stderr)

    def package_copy(self, where):
        """A copy of the package under `where`, as an installation makes it."""
        target = os.path.join(where, "vorlane")
        shutil.copytree(os.path.join(BINDING_DIR, "vorlane"), target,
                        ignore=shutil.ignore_patterns("__pycache__", "_installed.py"))
        return target

    def test_the_library_installed_beside_the_package(self):
        built = vorlane.library_path()
        # <prefix>/lib/python3/dist-packages/vorlane and <prefix>/lib/libvorlane.so.1
        prefix = os.path.join(self.dir, "prefix")
        site = os.path.join(prefix, "lib", "python3", "dist-packages")
        package = self.package_copy(site)
        shutil.copy(built, os.path.join(prefix, "lib", "libvorlane.so.1"))
        with open(os.path.join(package, "_installed.py"), "w") as note:
            note.write('LIBRARY_FROM_PACKAGE = "../../../libvorlane.so.1"\n')
        code = "import vorlane; print(vorlane.library_path()); print(vorlane.abi_version())"
        proc = self.python(code, site, LD_LIBRARY_PATH="")
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertEqual(proc.stdout.split(), [os.path.join(prefix, "lib", "libvorlane.so.1"),
                                               str(vorlane.abi_version())])
        # In the package's own folder, when the note is missing.
        os.remove(os.path.join(package, "_installed.py"))
        shutil.copy(built, os.path.join(package, "libvorlane.so.1"))
        proc = self.python(code, site, LD_LIBRARY_PATH="")
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertEqual(proc.stdout.split()[0], os.path.join(package, "libvorlane.so.1"))

    @unittest.skipIf(ctypes.util.find_library("vorlane"), "a vorlane library is installed")
    def test_a_build_tree_is_never_searched(self):
        # A checkout with a built library: only VORLANE_LIBRARY (which the
        # tests set) reaches it; the package reads no build files.
        root = self.dir
        os.makedirs(os.path.join(root, "include"))
        open(os.path.join(root, "include", "vorlane.h"), "w").close()
        os.makedirs(os.path.join(root, "build"))
        with open(os.path.join(root, "build", "CMakeCache.txt"), "w") as cache:
            cache.write("VORLANE_SANITIZE:STRING=\n")
        shutil.copy(vorlane.library_path(), os.path.join(root, "build", "libvorlane.so.1"))
        os.makedirs(os.path.join(root, "bindings", "python"))
        self.package_copy(os.path.join(root, "bindings", "python"))
        proc = self.python("import vorlane; vorlane.abi_version()",
                           os.path.join(root, "bindings", "python"), LD_LIBRARY_PATH="")
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("cannot find the vorlane library", proc.stderr)

    @unittest.skipIf(ctypes.util.find_library("vorlane"), "a vorlane library is installed")
    def test_nothing_found_says_where_it_looked(self):
        self.package_copy(self.dir)
        proc = self.python("import vorlane; vorlane.open('x')", self.dir, LD_LIBRARY_PATH="")
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("cannot find the vorlane library", proc.stderr)
        for place in ("VORLANE_LIBRARY (not set)",
                      os.path.join(self.dir, "vorlane", "libvorlane.so.1"),
                      "libvorlane.so.1 through the system's loader", "vorlane.load(path)"):
            self.assertIn(place, proc.stderr)


if __name__ == "__main__":
    unittest.main()
