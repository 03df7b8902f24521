"""What every command shares: usage errors, inputs that cannot be planned, names
resolved as the library resolves them, the help and version, and the README's session."""

import csv
import os
import pty
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cli_support import (  # noqa: E402
    CLI, SOURCE_DIR, SANITIZED, LINES, CRLF, run, tsv, generated_records, CliTest)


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


if __name__ == "__main__":
    unittest.main()
