"""`vorlane chunk`: exactly the planned bytes of a chunk, or of a byte range."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cli_support import (  # noqa: E402
    CLI, LINES, run, generated_records, CliTest)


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


if __name__ == "__main__":
    unittest.main()
