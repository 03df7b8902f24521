"""`vorlane run -`: standard input cut into blocks at record ends as it
streams, checked against the stream's own bytes, `wc -l`, Python's csv
module and gzip's `zcat`."""

import ast
import csv
import io
import os
import pty
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cli_support import (CLI, SANITIZED, CliTest, generated_records, process_gone,  # noqa: E402
                      quoted_csv, wait_until)

# Each worker prints its block's place and size: index, start, end, bytes read.
DESCRIBE = ["sh", "-c", 'echo "$VORLANE_INDEX $VORLANE_START $VORLANE_END $(wc -c) $VORLANE_FILE"']


def run_stream(args, data, stdin=None):
    proc = subprocess.run([CLI, "run", *args], input=data if stdin is None else None,
                          stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


def blocks_of(out):
    rows = [line.split() for line in out.decode().splitlines()]
    return [(int(i), int(s), int(e), int(n), f) for i, s, e, n, f in rows]


class BlocksOfAStream(CliTest):
    CASES = [
        # name, stream, options, record end, block size
        ("lines", generated_records(3000), ["-j", "3", "--block", "1K"], b"\n", 1024),
        ("one byte blocks", b"a\nbb\nccc\n", ["--block", "1"], b"\n", 1),
        ("no final line end", b"one\ntwo\nthree", ["--block", "2"], b"\n", 2),
        ("a record longer than a block", b"x" * 5000 + b"\nshort\n" + b"y" * 70000 + b"\n",
         ["--block", "100"], b"\n", 100),
        ("CRLF pattern", b"ab\r\ncd\r\nef\r\ngh\r\n" * 200, ["--delimiter", r"\r\n", "--block", "7"],
         b"\r\n", 7),
        ("one at a time", generated_records(800), ["-j", "1", "--block", "2K"], b"\n", 2048),
    ]

    def test_blocks_tile_the_stream_and_end_after_record_ends(self):
        for name, data, options, end, size in self.CASES:
            with self.subTest(name):
                rc, out, err = run_stream(["-k", *options, "-", "--", *DESCRIBE], data)
                self.assertEqual((rc, err), (0, ""))
                blocks = blocks_of(out)
                at = 0
                for k, (index, start, stop, read, file) in enumerate(blocks):
                    self.assertEqual((index, start, read, file), (k, at, stop - start, "-"))
                    last = k == len(blocks) - 1
                    if not last:
                        self.assertTrue(data[:stop].endswith(end), (k, start, stop))
                        # The first record end at or after the size: no sooner.
                        self.assertGreaterEqual(stop - start, size)
                        self.assertNotIn(end, data[start + size - 1:stop - len(end)])
                    at = stop
                self.assertEqual(at, len(data))
                # The bytes themselves, in order, through `cat`.
                self.assertEqual(run_stream(["-k", *options, "-", "--", "cat"], data), (0, data, ""))

    def test_round_robin_gives_whole_blocks_to_long_lived_workers(self):
        data = generated_records(5000)
        rc, out, err = run_stream(["-j", "3", "--round-robin", "--block", "4K", "-k", "-", "--",
                                   "sh", "-c", 'echo "== $VORLANE_INDEX ${VORLANE_START-unset}"; cat'],
                                  data)
        self.assertEqual((rc, err), (0, ""))
        parts = out.split(b"== ")[1:]
        self.assertEqual([p.split(b"\n", 1)[0] for p in parts], [b"0 unset", b"1 unset", b"2 unset"])
        bodies = [p.split(b"\n", 1)[1] for p in parts]
        for body in bodies:
            self.assertTrue(body.endswith(b"\n"))
        # Every record exactly once, whole.
        self.assertEqual(sorted(b"".join(bodies).splitlines()), sorted(data.splitlines()))

    def test_round_robin_from_a_pipe_keeps_records_whole(self):
        def producer_of(name, path):
            if name != "blocks of a few bytes":
                return ["cat", path]
            return [sys.executable, "-c", "import sys, time\n"
                    "for line in open(sys.argv[1], 'rb'):\n"
                    "    sys.stdout.buffer.write(line); sys.stdout.flush(); time.sleep(0.001)", path]

        # Long-lived workers take the bulk of a block straight from the
        # stream's pipe and only its last stretch through memory: a record
        # end must still be found after that stretch's start, whatever the
        # workers do with their pipes. Every worker prints what it got as
        # records; each record must come out once and whole.
        lines = generated_records(120000)
        crlf = lines.replace(b"\n", b"\r\n")
        cases = [
            # name, stream, options, worker, records that may be missing
            ("fast workers", lines, ["-j", "2", "--block", "256K"], ["cat"], False),
            ("small blocks", lines, ["-j", "3", "--block", "1K"], ["cat"], False),
            # A record at a time from the producer: blocks start empty.
            ("blocks of a few bytes", generated_records(300), ["-j", "2", "--block", "3"], ["cat"],
             False),
            ("a pattern across the stretch", crlf, ["-j", "2", "--block", "100K", "--delimiter",
                                                    r"\r\n"], ["cat"], False),
            # Slow to start: its pipe fills, and the rest of its block is read.
            ("slow workers", lines, ["-j", "2", "--block", "2M"], ["sh", "-c", "sleep 0.1; cat"],
             False),
            # One worker leaves early: the rest of its block goes to nobody.
            ("a worker that stops reading", lines, ["-j", "2", "--block", "64K"],
             ["sh", "-c", '[ "$VORLANE_INDEX" = 1 ] && exec head -n 3; cat'], True),
        ]
        for name, data, options, worker, partial in cases:
            with self.subTest(name):
                end = b"\r\n" if data is crlf else b"\n"
                path = self.write("stream.txt", data)
                with subprocess.Popen(producer_of(name, path), stdout=subprocess.PIPE) as producer:
                    rc, out, err = run_stream(["--round-robin", *options, "-", "--", *worker],
                                              None, stdin=producer.stdout)
                    producer.stdout.close()
                self.assertEqual((rc, err), (0, ""))
                got = out.split(end)
                self.assertEqual(got[-1], b"")
                want = data.split(end)[:-1]
                if partial:
                    self.assertEqual(len(set(got[:-1])), len(got) - 1)
                    self.assertLessEqual(set(got[:-1]), set(want))
                    self.assertGreater(len(got) - 1, len(want) // 2)
                else:
                    self.assertEqual(sorted(got[:-1]), sorted(want))
                if name in ("small blocks", "blocks of a few bytes"):
                    # Hundreds of blocks in turns: a block that never found
                    # its end would take the rest of the stream to one worker.
                    with subprocess.Popen(producer_of(name, path),
                                          stdout=subprocess.PIPE) as producer:
                        rc, out, err = run_stream(["--round-robin", *options, "-", "--", "wc",
                                                   "-l"], None, stdin=producer.stdout)
                        producer.stdout.close()
                    shares = [int(x) for x in out.split()]
                    self.assertEqual(sum(shares), len(want))
                    self.assertGreater(min(shares), len(want) // 10, shares)

    def test_header_goes_before_every_block_after_the_first(self):
        data = b"h1\nh2\n" + b"".join(b"%d\n" % i for i in range(10))
        rc, out, err = run_stream(["-k", "--block", "6", "--header-lines", "2", "-", "--", "sh", "-c",
                                   "tr '\\n' ' '; echo"], data)
        self.assertEqual((rc, err), (0, ""))
        lines = out.decode().splitlines()
        self.assertEqual(lines[0], "h1 h2 ")
        self.assertEqual(lines[1:3], ["h1 h2 0 1 2 ", "h1 h2 3 4 5 "])

    def test_round_robin_workers_get_the_header_once(self):
        data = b"name\n" + b"".join(b"%d\n" % i for i in range(3000))
        rc, out, err = run_stream(["-j", "2", "--round-robin", "--header", "--block", "1K", "-", "--",
                                   "sh", "-c", "grep -c name; true"], data)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, b"1\n1\n")

    def test_csv_blocks_parse_to_the_whole_stream(self):
        # Quoted line feeds, CRLF inside quotes, doubled quotes: no block cuts
        # a record, and each block reads with the header in front.
        data = quoted_csv(3000)
        whole = list(csv.reader(io.StringIO(data.decode(), newline="")))
        for rule in ("--csv", "--csv-rfc4180"):
            with self.subTest(rule):
                rc, out, err = run_stream(["-k", rule, "--block", "1K", "-", "--", "python3", "-c",
                                           "import sys; sys.stdout.write(repr(sys.stdin.buffer.read()) + '\\n')"],
                                          data)
                self.assertEqual((rc, err), (0, ""))
                pieces = [ast.literal_eval(line) for line in out.decode().splitlines()]
                self.assertGreater(len(pieces), 10)
                records = []
                for piece in pieces:
                    parsed = list(csv.reader(io.StringIO(piece.decode(), newline="")))
                    self.assertEqual(parsed[0], whole[0])
                    records += parsed[1:]
                self.assertEqual(records, whole[1:])

    def test_zcat_of_a_gzip_file(self):
        if shutil.which("gzip") is None:
            self.skipTest("gzip is not installed")
        data = generated_records(200000)
        path = self.write("big.txt", data)
        subprocess.run(["gzip", path], check=True)
        with subprocess.Popen(["zcat", path + ".gz"], stdout=subprocess.PIPE) as zcat:
            rc, out, err = run_stream(["-j", "2", "--block", "256K", "--", "wc", "-l"], None,
                                      stdin=zcat.stdout)
            zcat.stdout.close()
        self.assertEqual((rc, err), (0, ""))
        counts = [int(x) for x in out.split()]
        self.assertGreater(len(counts), 4)
        self.assertEqual(sum(counts), data.count(b"\n"))


# A worker that passes its input on by splice() (the pages its pipe holds go
# on to another pipe, read later), so that a page written again after it
# was handed over would show as changed bytes. Each worker prints its
# block's place first; a worker of an even block leaves at once, unread.
SPLICE_ON = "import os\nwhile os.splice(0, 1, 1 << 20): pass"
PASS_ON = ('echo "== $VORLANE_START $VORLANE_END"; '
           '[ "$0" = skip ] && [ $((VORLANE_INDEX %% 2)) = 0 ] && exit 0; '
           '%s -c %s | { sleep 0.1; cat; }' % (shlex.quote(sys.executable), shlex.quote(SPLICE_ON)))


def few_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (160, 160))


class BlocksHeldInPipes(CliTest):
    """A worker per block gets the bulk of its block from pipes that hold it
    (bytes moved by splice, never copied): the pipes are emptied into one
    worker and reused for the next blocks."""

    def test_every_worker_sees_exactly_its_bytes(self):
        if not hasattr(os, "splice"):
            self.skipTest("this Python has no os.splice")
        cases = [
            # name, records, options, even blocks unread, set-up of vorlane
            ("workers that pass their input on", 150000, ["-j", "3", "--block", "256K"], False,
             None),
            # Blocks larger than a worker's pipe: a worker that leaves
            # unread leaves bytes in the pipes that held its block.
            ("every other worker leaves unread", 600000, ["-j", "3", "--block", "3M"], True, None),
            # 160 descriptors leave room for 10 holding pipes, where 4 blocks
            # of 4 MiB in flight would take 16: blocks go on in memory.
            ("more blocks in flight than pipes", 700000, ["-j", "2", "--block", "4M"], False,
             few_descriptors),
        ]
        for name, count, options, skip, preexec in cases:
            with self.subTest(name):
                data = generated_records(count)
                proc = subprocess.run([CLI, "run", "-k", *options, "-", "--", "sh", "-c", PASS_ON,
                                       "skip" if skip else "all"], input=data,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      preexec_fn=preexec)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                out = proc.stdout
                at = 0
                blocks = 0
                while out:
                    head, out = out.split(b"\n", 1)
                    tag, start, end = head.split()
                    self.assertEqual((tag, int(start)), (b"==", at))
                    end = int(end)
                    if not (skip and blocks % 2 == 0):
                        self.assertEqual(out[:end - at], data[at:end], (name, blocks))
                        out = out[end - at:]
                    at = end
                    blocks += 1
                self.assertEqual(at, len(data))
                self.assertGreater(blocks, 5)

    def test_the_stream_waits_while_the_blocks_in_flight_wait(self):
        # Workers that take nothing for seconds: the producer can write no
        # more than the blocks in flight ((JOBS + 2) blocks, wherever they
        # are held) and the 1 MiB of the stream's own pipe.
        producer = subprocess.Popen(
            [sys.executable, "-c",
             "import os, signal\n"
             "n = 0\n"
             "def stop(*_):\n"
             "    os.write(2, b'%d\\n' % n)\n"
             "    os._exit(0)\n"
             "signal.signal(signal.SIGTERM, stop)\n"
             "line = b'x' * 63 + b'\\n'\n"
             "while True:\n"
             "    n += os.write(1, line * 1024)\n"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: producer.poll() is not None or (producer.kill(), producer.wait()))
        proc = subprocess.Popen([CLI, "run", "-j", "2", "--block", "1M", "-", "--", "sh", "-c",
                                 "sleep 30"], stdin=producer.stdout, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        producer.stdout.close()
        self.addCleanup(lambda: proc.poll() is not None or (proc.kill(), proc.communicate()))
        # Long enough for the stream to fill everything that takes bytes.
        time.sleep(2)
        producer.send_signal(signal.SIGTERM)
        written = int(producer.stderr.read().split()[0])
        producer.wait()
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=30)
        mib = 1 << 20
        # The workers' two blocks, the one waiting, the one filling (up to a
        # record end past its size), the stream's pipe.
        self.assertGreater(written, 3 * mib)
        self.assertLessEqual(written, 4 * (mib + 64 * 1024) + mib + 64 * 1024)


# The last worker to end reports vorlane's peak memory (its parent's
# VmHWM), which by then covers the whole stream.
PEAK_OF_A_LONG_STREAM = (
    "yes 'a line of forty bytes, over and over ..' | head -c %d | \"%s\" run -j 2 --block 1M - -- "
    "sh -c 'wc -l; grep VmHWM /proc/$PPID/status'")


class StreamLimits(CliTest):
    def test_memory_stays_at_the_blocks_in_flight(self):
        if SANITIZED:
            self.skipTest("sanitizer builds carry their own shadow memory")
        length = 400 << 20
        out = subprocess.run(["sh", "-c", PEAK_OF_A_LONG_STREAM % (length, CLI)],
                             stdout=subprocess.PIPE, check=True).stdout.decode().split("\n")
        lines = sum(int(x) for x in out if x.strip().isdigit())
        peak_kib = max(int(x.split()[1]) for x in out if x.startswith("VmHWM"))
        self.assertEqual(lines, length // 40)
        # (JOBS + 2) blocks of 1 MiB and 8 MiB for the rest.
        self.assertLessEqual(peak_kib, (4 + 8) * 1024)

    def test_empty_stream_starts_no_worker(self):
        self.assertEqual(run_stream(["-j", "2", "-", "--", "echo", "ran"], b""), (0, b"", ""))

    def test_a_terminal_is_a_usage_error(self):
        leader, follower = pty.openpty()
        try:
            rc, out, err = run_stream(["-", "--", "cat"], None, stdin=follower)
        finally:
            os.close(leader)
            os.close(follower)
        self.assertEqual((rc, out), (2, b""))
        self.assertIn("vorlane: -: standard input is a terminal", err)

    def test_a_read_error_ends_with_255_and_the_reason(self):
        fd = os.open(self.dir, os.O_RDONLY)
        try:
            rc, out, err = run_stream(["-", "--", "cat"], None, stdin=fd)
        finally:
            os.close(fd)
        self.assertEqual((rc, out, err), (255, b"", "vorlane: -: Is a directory\n"))

    def test_failures_halt_and_joblog_count_blocks(self):
        data = b"".join(b"%d\n" % i for i in range(40))
        log = os.path.join(self.dir, "log")
        rc, out, err = run_stream(["-j", "1", "--block", "10", "--joblog", log, "-", "--", "sh", "-c",
                                   'cat > /dev/null; [ "$VORLANE_INDEX" != 2 ]'], data)
        self.assertEqual(rc, 1)
        self.assertRegex(err, r"vorlane: block 2 \(bytes 20-32\) exited with status 1\n")
        self.assertRegex(err, r"1 of 10 blocks failed")
        with open(log) as f:
            rows = [line.split("\t") for line in f.read().splitlines()[1:]]
        # Seq, then the block's Start and End in the stream.
        self.assertEqual(sorted((int(r[0]), int(r[8]), int(r[9])) for r in rows)[:3],
                         [(0, 0, 10), (1, 10, 20), (2, 20, 32)])
        self.assertEqual(len(rows), 10)
        rc, out, err = run_stream(["-j", "1", "--block", "10", "--halt", "soon,fail=1", "-", "--",
                                   "sh", "-c", "cat > /dev/null; false"], data)
        self.assertEqual(rc, 1)
        self.assertIn("--halt: stopped after 1 block failed", err)

    def test_a_worker_that_reads_nothing_has_not_failed(self):
        data = generated_records(100000)
        self.assertEqual(run_stream(["-j", "2", "--block", "64K", "-", "--", "true"], data), (0, b"", ""))

    def test_a_signal_reaches_the_workers_of_an_endless_stream(self):
        # `yes` never ends: the run ends by the signal, its workers with it.
        producer = subprocess.Popen(["yes"], stdout=subprocess.PIPE)
        self.addCleanup(lambda: (producer.kill(), producer.wait()))
        proc = subprocess.Popen([CLI, "run", "-j", "2", "--block", "64K", "-", "--", "sh", "-c",
                                 'echo $$ >> "$0/pids"; exec sleep 60', self.dir],
                                stdin=producer.stdout, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        producer.stdout.close()
        self.addCleanup(lambda: proc.poll() is not None or (proc.kill(), proc.communicate()))
        pids_file = os.path.join(self.dir, "pids")

        def started():
            try:
                with open(pids_file) as f:
                    return len(f.read().split()) >= 2
            except FileNotFoundError:
                return False
        self.assertTrue(wait_until(started, 30))
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, err), (-signal.SIGINT, b""))
        with open(pids_file) as f:
            for pid in map(int, f.read().split()):
                self.assertTrue(wait_until(lambda: process_gone(pid), 10), pid)

    def test_progress_counts_blocks_and_bytes_without_a_time_left(self):
        data = generated_records(20000)
        leader, follower = pty.openpty()
        try:
            proc = subprocess.run([CLI, "run", "--progress", "--block", "64K", "-", "--", "wc", "-l"],
                                  input=data, stdout=subprocess.PIPE, stderr=follower, timeout=60)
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
        blocks = len(proc.stdout.split())
        self.assertIn(b"vorlane: %d blocks, " % blocks, shown)
        self.assertIn(b", done in ", shown)
        self.assertNotIn(b"ETA", shown)

    def test_usage_errors(self):
        path = self.write("f.txt", b"a\n")
        for args, message in [
            (["-n", "2", "-", "--", "cat"], "-n: standard input is read as a stream"),
            (["--block", "0", "-", "--", "cat"], "--block: must be at least 1"),
            (["--no-stdin", "-", "--", "cat"], "--no-stdin cannot be combined with FILE '-'"),
            (["-n", "2", "--block", "1K", path, "--", "cat"], "--block is for standard input"),
            (["-n", "2", "--round-robin", path, "--", "cat"], "--round-robin is for standard input"),
        ]:
            with self.subTest(args):
                rc, out, err = run_stream(args, b"a\n")
                self.assertEqual((rc, out), (2, b""), err)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
