"""`vorlane run` on a file: workers, their inputs and outputs, exit statuses, signals,
--halt, --joblog, --progress, and what is left when a run is killed or its $TMPDIR is full."""

import os
import pty
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cli_support import (  # noqa: E402
    CLI, LINES, CRLF, run, generated_records, process_gone, process_state, wait_until,
    signal_mask_field, INHERITED_IGNORED, CliTest, quoted_csv, terminal_screen)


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


def live_pids(pids):
    """The pids of `pids` still running (not gone, not zombies)."""
    return [pid for pid in pids if process_state(pid) is not None]


class KilledOutright(CliTest):
    """`kill -9` of vorlane leaves no worker, and nothing a worker started,
    running: each worker's process group is ended by a watcher that
    outlives vorlane for that alone."""

    # Each worker starts a sleep of its own, tells its pid, and waits.
    WORKER = 'cat >/dev/null; sleep 100 & echo $! > "%s/sleep.$VORLANE_INDEX"; wait'

    def kill_while_sleeping(self, args, stdin=subprocess.DEVNULL, workers=2):
        pids = os.path.join(self.dir, "pids")
        os.mkdir(pids)
        sleeps = []
        # Standard error goes nowhere: a sleep left running would hold a
        # pipe of ours open.
        proc = subprocess.Popen([CLI, "run", *args, "--", "sh", "-c", self.WORKER % pids],
                                stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            def told():
                names = os.listdir(pids)
                return len(names) == workers and all(
                    os.path.getsize(os.path.join(pids, n)) > 0 for n in names)
            self.assertTrue(wait_until(told), os.listdir(pids))
            sleeps = []
            for name in os.listdir(pids):
                with open(os.path.join(pids, name)) as f:
                    sleeps.append(int(f.read()))
            self.assertEqual(live_pids(sleeps), sleeps)
            proc.kill()
            proc.wait(timeout=10)
            self.assertTrue(wait_until(lambda: not live_pids(sleeps), seconds=1),
                            "still running a second after kill -9: %s" % live_pids(sleeps))
        finally:
            for pid in live_pids(sleeps):
                os.kill(pid, signal.SIGKILL)
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def test_a_file_s_workers_and_their_children_end_with_vorlane(self):
        path = self.write("input.txt", generated_records(200))
        self.kill_while_sleeping(["-n", "2", "-j", "2", path])

    def test_a_stream_s_workers_and_their_children_end_with_vorlane(self):
        path = self.write("input.txt", generated_records(2000))
        with open(path, "rb") as stream:
            self.kill_while_sleeping(["-j", "2", "--round-robin", "--block", "1K", "-"],
                                     stdin=stream)

    # Prints the pids of the watchers among the processes vorlane started.
    LIST_WATCHERS = """
import os, sys
sys.stdin.read()
found = []
for pid in os.listdir("/proc"):
    try:
        with open("/proc/%s/comm" % pid) as f:
            name = f.read().strip()
        with open("/proc/%s/stat" % pid) as f:
            parent = int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        continue
    if name == "vorlane-watch" and parent == os.getppid():
        found.append(pid)
print(" ".join(found))
"""

    def test_the_watcher_runs_beside_the_workers_and_ends_with_the_run(self):
        path = self.write("input.txt", generated_records(200))
        rc, out, err = run("run", "-n", "2", "-k", path, "--", sys.executable, "-c",
                           self.LIST_WATCHERS)
        self.assertEqual((rc, err), (0, ""))
        seen = [line.split() for line in out.decode().splitlines()]
        self.assertEqual(len(seen), 2)
        self.assertEqual(len(seen[0]), 1, out)  # one watcher for the run
        self.assertEqual(seen[0], seen[1])
        # Waited for by vorlane before it ended: gone, not even a zombie.
        self.assertFalse(os.path.exists("/proc/%s" % seen[0][0]))


# Mounts a 1 MiB tmpfs on $1 in a mount namespace of its own (gone with the
# command), then runs the rest of the line there with TMPDIR=$1.
IN_SMALL_TMPDIR = 'mount -t tmpfs -o size=1m vorlane-test "$1" || exit 99; ' \
                  'export TMPDIR="$1"; shift; exec "$@"'


class FullTmpdir(CliTest):
    """A worker's output that could not be written whole to $TMPDIR (the
    file system full) fails the run, naming $TMPDIR and the partition, as
    GNU parallel does ("Output is incomplete", 255): never exit 0 with
    output missing, even for a worker that ignores its failed writes."""

    # Writes 2 MB to standard output and exits 0 whatever became of them.
    CARELESS = ["sh", "-c", "cat >/dev/null; head -c 2000000 /dev/zero 2>/dev/null; exit 0"]

    def in_small_tmpdir(self, argv, stdin=subprocess.DEVNULL):
        tmpdir = tempfile.mkdtemp(dir=self.dir)
        unshare = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "-r", "--mount"]
        try:
            proc = subprocess.run(unshare + ["sh", "-c", IN_SMALL_TMPDIR, "sh", tmpdir, CLI, *argv],
                                  stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=120)
        except FileNotFoundError:
            self.skipTest("no unshare(1) to mount a small $TMPDIR in a namespace of its own")
        if proc.returncode == 99 or b"unshare failed" in proc.stderr:
            self.skipTest("cannot mount a small $TMPDIR here: %s" % proc.stderr.decode().strip())
        return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace"), tmpdir

    def test_a_file_s_partitions_lost_to_a_full_tmpdir_fail_the_run(self):
        path = self.write("input.txt", generated_records(2000))
        for keep in ([], ["-k"]):
            with self.subTest(keep=keep):
                rc, out, err, tmpdir = self.in_small_tmpdir(
                    ["run", "-n", "2", "-j", "2", *keep, path, "--", *self.CARELESS])
                self.assertEqual(rc, 255, err)
                self.assertIn("output is incomplete", err)
                self.assertIn("$TMPDIR (%s)" % tmpdir, err)
                self.assertRegex(err, r"partition [01] \(bytes \d+-\d+\)")
                self.assertLess(len(out), 4000000)

    def test_a_stream_s_blocks_lost_to_a_full_tmpdir_fail_the_run(self):
        path = self.write("input.txt", generated_records(2000))
        with open(path, "rb") as stream:
            rc, out, err, tmpdir = self.in_small_tmpdir(
                ["run", "-j", "2", "--block", "16K", "-", "--", *self.CARELESS], stdin=stream)
        self.assertEqual(rc, 255, err)
        self.assertIn("output is incomplete", err)
        self.assertIn("$TMPDIR (%s)" % tmpdir, err)
        self.assertRegex(err, r"block \d+ \(bytes \d+-\d+\)")

    def test_outputs_that_fit_are_not_taken_for_lost(self):
        path = self.write("input.txt", generated_records(2000))
        rc, out, err, _ = self.in_small_tmpdir(["run", "-n", "4", "-j", "2", "-k", path, "--", "cat"])
        self.assertEqual((rc, err), (0, ""))
        with open(path, "rb") as f:
            self.assertEqual(out, f.read())


if __name__ == "__main__":
    unittest.main()
