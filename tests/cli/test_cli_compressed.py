"""Compressed files (gzip, BGZF, zstd) through plan, chunk and run: planned in their
output, with their index kept in the cache."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cli_support import (  # noqa: E402
    CLI, run, CliTest, traced_reads)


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


if __name__ == "__main__":
    unittest.main()
