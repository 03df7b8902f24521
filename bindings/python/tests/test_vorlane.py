"""Tests of the ctypes binding. The library comes from VORLANE_LIBRARY (set by
CTest to the built libvorlane.so) or the binding's own search.

Expected ranges are worked out by hand from the planning rules.
"""

import copy
import ctypes
import ctypes.util
import gc
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINDING_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BINDING_DIR)

import vorlane  # noqa: E402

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
            for call, message in [(lambda: f.partition(0), "requested_partitions must be > 0"),
                                  (lambda: f.scan(1, b""), "delimiter_len must be > 0"),
                                  (lambda: f.partition(2, b""), "delimiter_len must be > 0")]:
                with self.assertRaises(vorlane.VorlaneError) as caught:
                    call()
                self.assertEqual(caught.exception.message, message)
                self.assertEqual((len(f), f.ranges()), (3, [(0, 5), (5, 9), (9, 14)]))

    def test_views_stay_valid_across_replanning(self):
        with vorlane.open(self.write("lines.txt", LINES)) as f:
            f.scan_fixed(4)
            first, last = f[0], f[3]
            f.partition(2)
            self.assertEqual((bytes(first), bytes(last)), (b"a\nbb", b"d\n"))
            first.release()
            last.release()


class Errors(TempFiles):
    def test_open_failures_carry_the_library_message(self):
        for path in (os.path.join(self.dir, "missing.csv"), self.dir):
            with self.subTest(path=path), self.assertRaises(vorlane.VorlaneError) as caught:
                vorlane.open(path)
            self.assertEqual(caught.exception.message, "failed to open or map file")
            self.assertEqual(caught.exception.path, path)
            self.assertIn(path, str(caught.exception))

    def test_path_planning_failures(self):
        lines = self.write("lines.txt", LINES)
        missing = os.path.join(self.dir, "missing.csv")
        cases = [
            ((missing, 2, b"\n", "mmap"), "range planning failed: failed to open or map file"),
            ((missing, 2, b"\n", "windowed"),
             "range planning failed: No such file or directory (os error 2)"),
            ((missing, 2, b"\n", "pread"), "range planning failed: No such file or directory (os error 2)"),
            ((lines, 2, b"\n", "windowed", 1024), "range planning failed: window_bytes must be at least 64 KiB"),
            ((lines, 0, b"\n", "pread"), "requested_partitions must be > 0"),
            ((lines, 2, b"", "pread"), "delimiter_len must be > 0"),
        ]
        for args, message in cases:
            with self.subTest(args=args), self.assertRaises(vorlane.VorlaneError) as caught:
                vorlane.plan_partition_ranges(*args)
            self.assertEqual(caught.exception.message, message)

    def test_bad_arguments_raise_python_errors(self):
        lines = self.write("lines.txt", LINES)
        with vorlane.open(lines) as f:
            cases = [
                (lambda: f.scan(-1), ValueError),
                (lambda: f.scan_fixed(1 << 64), OverflowError),
                (lambda: f.partition(2.0), TypeError),
                (lambda: f.scan(4, "\n"), TypeError),
                (lambda: f.partition(2, 10), TypeError),
                (lambda: f["0"], TypeError),
                (lambda: vorlane.open(lines + "\0x"), ValueError),
                (lambda: vorlane.open(3), TypeError),
                (lambda: vorlane.plan_partition_ranges(lines, 2, source="mmapp"), ValueError),
                (lambda: vorlane.plan_partition_ranges(lines, -2), ValueError),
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
                except vorlane.VorlaneError as e:
                    if e.message != "failed to open or map file":
                        failures.append(e.message)

        def zero_partitions():
            with vorlane.open(lines) as f:
                for _ in range(300):
                    try:
                        f.partition(0)
                    except vorlane.VorlaneError as e:
                        if e.message != "requested_partitions must be > 0":
                            failures.append(e.message)

        threads = [threading.Thread(target=t) for t in (open_missing, zero_partitions) * 2]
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

    def test_close_waits_for_every_view_to_be_released(self):
        f = vorlane.open(self.write("lines.txt", LINES))
        f.scan_fixed(4)
        view = f[1]
        part = view[1:3]  # a slice shares the view's buffer
        with self.assertRaises(BufferError):
            f.close()
        view.release()
        with self.assertRaises(BufferError):
            f.close()
        self.assertEqual(bytes(part), b"cc")
        del part
        f.close()
        self.assertTrue(f.closed)
        f.close()  # closing again does nothing

    def test_with_block_refuses_to_close_under_a_live_view(self):
        path = self.write("lines.txt", LINES)
        with self.assertRaises(BufferError):
            with vorlane.open(path) as f:
                f.partition(2)
                view = f[0]
        self.assertFalse(f.closed)
        self.assertEqual(bytes(view), LINES[:9])
        with view:
            pass
        f.close()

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
        gc.collect()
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
                     lambda: f.size, lambda: f.__enter__()):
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


class DocumentedExample(TempFiles):
    """The example in the README, run as shown."""

    EXAMPLE = r"""
import vorlane

with open("lines.txt", "wb") as out:
    out.write(b"a\nbb\nccc\ndddd\n")

with vorlane.open("lines.txt") as f:
    print(f.partition(3))                 # 3 partitions, each ending after a line feed
    print(f.ranges())                     # their (start, end) byte offsets
    print([bytes(view) for view in f])    # chunks: read-only, zero-copy memoryviews

f = vorlane.open("lines.txt")
f.scan_fixed(4)
last = f[-1]
try:
    f.close()                             # refused: a live view still uses the mapping
except BufferError:
    print("close refused while", bytes(last), "is in use")
    last.release()
    f.close()

print(vorlane.plan_partition_ranges("lines.txt", 2, source="pread"))
"""

    OUTPUT = r"""3
[(0, 5), (5, 9), (9, 14)]
[b'a\nbb\n', b'ccc\n', b'dddd\n']
close refused while b'd\n' is in use
[(0, 9), (9, 14)]
"""

    def test_example_prints_what_the_docs_show(self):
        env = dict(os.environ, PYTHONPATH=BINDING_DIR)
        proc = subprocess.run([sys.executable, "-B", "-c", self.EXAMPLE], env=env, cwd=self.dir,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertEqual(proc.stdout, self.OUTPUT)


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

    def test_build_tree_of_the_checkout_newest_unsanitized_first(self):
        built = vorlane.library_path()
        root = self.dir
        os.makedirs(os.path.join(root, "include"))
        open(os.path.join(root, "include", "vorlane.h"), "w").close()
        os.makedirs(os.path.join(root, "bindings", "python"))
        shutil.copy(os.path.join(BINDING_DIR, "vorlane.py"), os.path.join(root, "bindings", "python"))
        now = time.time()
        for name, age, sanitize in (("build-old", 300, ""), ("build", 200, ""),
                                    ("build-asan", 100, "address,undefined")):
            os.makedirs(os.path.join(root, name))
            with open(os.path.join(root, name, "CMakeCache.txt"), "w") as cache:
                cache.write("VORLANE_SANITIZE:STRING=%s\n" % sanitize)
            lib = os.path.join(root, name, "libvorlane.so.1")
            shutil.copy(built, lib)
            os.utime(lib, (now - age, now - age))
        proc = self.python("import vorlane; print(vorlane.library_path())",
                           os.path.join(root, "bindings", "python"))
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertEqual(proc.stdout.strip(), os.path.join(root, "build", "libvorlane.so.1"))

    @unittest.skipIf(ctypes.util.find_library("vorlane"), "a vorlane library is installed")
    def test_nothing_found_says_where_it_looked(self):
        shutil.copy(os.path.join(BINDING_DIR, "vorlane.py"), self.dir)
        proc = self.python("import vorlane; vorlane.open('x')", self.dir, LD_LIBRARY_PATH="")
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("cannot find the vorlane library", proc.stderr)
        for place in ("VORLANE_LIBRARY (not set)", "libvorlane.so.1", "/usr/lib/libvorlane.so.1",
                      "vorlane.load(path)"):
            self.assertIn(place, proc.stderr)


if __name__ == "__main__":
    unittest.main()
