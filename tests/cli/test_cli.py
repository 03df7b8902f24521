"""Runs the built `vorlane` command (path in VORLANE_CLI) on small files.

The expected ranges are worked out by hand from the planning rules; larger
generated files are checked for the properties every plan must have (chunks
tile the file, `chunk` prints exactly the planned bytes).
"""

import json
import os
import signal
import subprocess
import tempfile
import unittest

CLI = os.environ.get("VORLANE_CLI", "")

# 14 bytes: records of 2, 3, 4 and 5 bytes.
LINES = b"a\nbb\nccc\ndddd\n"
# 10 bytes: CRLF records, the last one unterminated.
CRLF = b"ab\r\ncd\r\nef"


def run(*args, cwd=None):
    proc = subprocess.run([CLI, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd)
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


def tsv(rows):
    return "".join("%d\t%d\t%d\t%d\n" % (i, s, e, e - s) for i, (s, e) in enumerate(rows)).encode()


def generated_records(count):
    """Lines of varying length, so boundaries fall at irregular offsets."""
    return b"".join(b"%d,%s\n" % (i, b"x" * (i * 7919 % 61)) for i in range(count))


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
        ("fixed K suffix", b"z" * 3000, ["--fixed", "1K"], [(0, 1024), (1024, 2048), (2048, 3000)]),
        ("fixed larger than file", LINES, ["--fixed", "18446744073709551615"], [(0, 14)]),
        ("target size", LINES, ["--target-size", "5"], [(0, 9), (9, 14)]),
        ("target size pattern", CRLF, ["--target-size", "1", "--delimiter", r"\r\n"],
         [(0, 4), (4, 8), (8, 10)]),
        ("partitions", LINES, ["--partitions", "3"], [(0, 5), (5, 9), (9, 14)]),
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
                rc, out, err = run("chunk", path, *options, "--index", "0")
                self.assertEqual((rc, out), (1, b""))
                self.assertIn("0 chunks", err)


class DelimiterEscapes(CliTest):
    # Each delimiter must decode to exactly these bytes: the file holds two
    # records ending in them, so any other decoding finds no boundary.
    CASES = [
        (r"\n", b"\n"), (r"\r", b"\r"), (r"\t", b"\t"), (r"\0", b"\0"), ("\\\\", b"\\"),
        (r"\x1e", b"\x1e"), (r"\xFF", b"\xff"), (r"\r\n", b"\r\n"), ("||", b"||"),
        (r"a\x00b", b"a\0b"),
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

    def test_chunks_are_the_planned_bytes_and_concatenate_to_the_file(self):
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
                    pieces.append(out)
                self.assertEqual(b"".join(pieces), content)

    def test_index_past_the_plan_names_the_chunk_count(self):
        path = self.write("lines.txt", LINES)
        for options in (["--fixed", "4"], ["--partitions", "9", "--source", "pread"]):
            with self.subTest(options=options):
                count = len(self.plan_rows(path, *options))
                rc, out, err = run("chunk", path, *options, "--index", str(count))
                self.assertEqual((rc, out), (1, b""))
                self.assertEqual(err.count("\n"), 1)
                self.assertIn("has %d chunks" % count, err)


class UsageErrors(CliTest):
    def test_each_usage_error_is_one_line_naming_the_option(self):
        f = self.write("lines.txt", LINES)
        cases = [
            ([], "missing command"),
            (["frobnicate"], "frobnicate"),
            (["--bogus"], "--bogus"),
            (["plan", f], "--target-size, --fixed, --partitions"),
            (["plan", "--fixed", "4"], "FILE"),
            (["plan", f, f, "--fixed", "4"], "unexpected argument"),
            (["plan", f, "--fixed", "4", "--partitions", "2"], "--partitions"),
            (["plan", f, "--fixed", "4", "--fixed", "5"], "--fixed"),
            (["plan", f, "--fixed"], "--fixed"),
            (["plan", f, "--fixed", "4", "--bogus", "1"], "--bogus"),
            (["plan", f, "--fixed", "4", "-x"], "-x"),
            (["plan", f, "--fixed", "abc"], "--fixed"),
            (["plan", f, "--fixed", ""], "--fixed"),
            (["plan", f, "--fixed", "-1"], "--fixed"),
            (["plan", f, "--fixed", "1.5"], "--fixed"),
            (["plan", f, "--fixed", "2KB"], "--fixed"),
            (["plan", f, "--fixed", "K"], "--fixed"),
            (["plan", f, "--target-size", "18446744073709551616"], "--target-size"),
            (["plan", f, "--target-size", "16777216T"], "--target-size"),
            (["plan", f, "--partitions", "2K"], "--partitions"),
            (["plan", f, "--partitions", "2", "--delimiter", r"\q"], "--delimiter"),
            (["plan", f, "--partitions", "2", "--delimiter", ""], "--delimiter"),
            (["plan", f, "--partitions", "2", "--delimiter", "ab\\"], "--delimiter"),
            (["plan", f, "--partitions", "2", "--delimiter", r"\x4"], "--delimiter"),
            (["plan", f, "--partitions", "2", "--delimiter", r"\xg0"], "--delimiter"),
            (["plan", f, "--fixed", "4", "--delimiter", ","], "--delimiter"),
            (["plan", f, "--target-size", "4", "--source", "pread"], "--source"),
            (["plan", f, "--partitions", "4", "--source", "mmapp"], "--source"),
            (["plan", f, "--partitions", "4", "--window", "64K"], "--window"),
            (["plan", f, "--partitions", "4", "--source", "pread", "--window", "64K"], "--window"),
            (["plan", f, "--partitions", "4", "--source", "windowed", "--window", "lots"], "--window"),
            (["plan", f, "--fixed", "4", "--format", "xml"], "--format"),
            (["plan", f, "--fixed", "4", "--index", "0"], "--index"),
            (["chunk", f, "--fixed", "4"], "--index"),
            (["chunk", f, "--fixed", "4", "--index", "-1"], "--index"),
            (["chunk", f, "--fixed", "4", "--index", "0", "--format", "json"], "--format"),
        ]
        for args, named in cases:
            with self.subTest(args=args[:1] + args[2:]):
                rc, out, err = run(*args)
                self.assertEqual((rc, out), (2, b""))
                self.assertTrue(err.startswith("vorlane: "), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn(named, err)


class LibraryFailures(CliTest):
    def test_failures_exit_1_with_the_library_message(self):
        f = self.write("lines.txt", LINES)
        missing = os.path.join(self.dir, "missing.csv")
        cases = [
            (["plan", missing, "--fixed", "4"], "failed to open or map file: " + missing),
            (["chunk", missing, "--partitions", "2", "--index", "0"],
             "failed to open or map file: " + missing),
            (["plan", self.dir, "--partitions", "2"], "failed to open or map file: " + self.dir),
            (["plan", missing, "--partitions", "2", "--source", "mmap"],
             "range planning failed: failed to open or map file: " + missing),
            (["plan", missing, "--partitions", "2", "--source", "pread"],
             "range planning failed: No such file or directory (os error 2): " + missing),
            (["plan", missing, "--partitions", "2", "--source", "windowed"],
             "range planning failed: No such file or directory (os error 2): " + missing),
            (["plan", f, "--partitions", "2", "--source", "windowed", "--window", "1K"],
             "range planning failed: window_bytes must be at least 64 KiB: " + f),
            (["plan", f, "--partitions", "0"], "requested_partitions must be > 0"),
            (["plan", f, "--partitions", "0", "--source", "pread"],
             "requested_partitions must be > 0: " + f),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(run(*args), (1, b"", "vorlane: %s\n" % message))

    def test_write_errors_are_reported(self):
        f = self.write("lines.txt", LINES)
        for args in (["plan", f, "--fixed", "4"], ["chunk", f, "--fixed", "4", "--index", "1"]):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                proc = subprocess.run([CLI, *args], stdout=full, stderr=subprocess.PIPE)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stderr.decode(),
                                 "vorlane: cannot write to standard output: No space left on device\n")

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


class DocumentedSession(CliTest):
    """The session shown in the README, command for command."""

    SESSION = [
        (["plan", "lines.txt", "--partitions", "3"], 0,
         "0\t0\t5\t5\n1\t5\t9\t4\n2\t9\t14\t5\n"),
        (["plan", "lines.txt", "--fixed", "4", "--format", "json"], 0,
         '[\n'
         '  {"index": 0, "start": 0, "end": 4, "length": 4},\n'
         '  {"index": 1, "start": 4, "end": 8, "length": 4},\n'
         '  {"index": 2, "start": 8, "end": 12, "length": 4},\n'
         '  {"index": 3, "start": 12, "end": 14, "length": 2}\n'
         ']\n'),
        (["chunk", "lines.txt", "--partitions", "3", "--index", "1"], 0, "ccc\n"),
        (["plan", "lines.txt", "--partitions", "2", "--source", "pread"], 0,
         "0\t0\t9\t9\n1\t9\t14\t5\n"),
        (["plan", "crlf.txt", "--target-size", "1", "--delimiter", r"\r\n"], 0,
         "0\t0\t4\t4\n1\t4\t8\t4\n2\t8\t10\t2\n"),
    ]

    def test_documented_commands_print_what_the_docs_show(self):
        self.write("lines.txt", LINES)
        self.write("crlf.txt", CRLF)
        for args, status, output in self.SESSION:
            with self.subTest(args=args):
                self.assertEqual(run(*args, cwd=self.dir), (status, output.encode(), ""))
        self.assertEqual(run("plan", "missing.csv", "--partitions", "2", cwd=self.dir),
                         (1, b"", "vorlane: failed to open or map file: missing.csv\n"))

    def test_documented_fan_out_counts_every_line_once(self):
        content = generated_records(5000)
        self.write("big.csv", content)
        env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(CLI)) + os.pathsep + os.environ["PATH"])
        pipeline = ("seq 0 7 | xargs -P 8 -I{} sh -c "
                    "'vorlane chunk big.csv --partitions 8 --index {} | wc -l'")
        proc = subprocess.run(["sh", "-c", pipeline], cwd=self.dir, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        counts = [int(n) for n in proc.stdout.split()]
        self.assertEqual(len(counts), 8)
        self.assertEqual(sum(counts), content.count(b"\n"))


class HelpAndVersion(CliTest):
    def test_version_comes_from_the_library(self):
        self.assertEqual(run("--version"), (0, b"vorlane 1.0.5 (abi 0x10005)\n", ""))

    def test_help(self):
        for args, mentions in [
            (["--help"], ["plan", "chunk", "--version"]),
            (["-h"], ["plan", "chunk"]),
            (["plan", "--help"], ["--target-size", "--fixed", "--partitions", "--delimiter",
                                  "--source", "--window", "--format", "K, M, G or T"]),
            (["chunk", "--help"], ["--index", "--partitions", "--source"]),
            # Help wins over anything else on the line.
            (["plan", "--bogus", "--help"], ["--format"]),
        ]:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(out.startswith(b"Usage: vorlane"), out[:40])
                for word in mentions:
                    self.assertIn(word.encode(), out)


if __name__ == "__main__":
    unittest.main()
