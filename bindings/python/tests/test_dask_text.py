"""vorlane.dask.read_text with the arguments of dask.bag.read_text, compared
with Dask's own reader on the same files: its records, paths, partitions and
delayed values, and the refusals of what cannot be read in exact partitions.
Most run on the synchronous scheduler; the last class runs the new arguments
on a distributed.LocalCluster with worker processes. The library comes from
VORLANE_LIBRARY (set by CTest), which the worker processes inherit.
"""

import bz2
import contextlib
import gzip
import logging
import lzma
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

BINDING_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BINDING_DIR)

import dask  # noqa: E402
import dask.bag  # noqa: E402
import distributed  # noqa: E402
from dask.delayed import Delayed  # noqa: E402

import vorlane  # noqa: E402
import vorlane.dask  # noqa: E402

ours = vorlane.dask.read_text
theirs = dask.bag.read_text


def mixed_lines(count):
    """Lines ending in "\\n", "\\r\\n" and a lone "\\r", text beyond ASCII,
    "$$" inside some lines, and no line end at the very end."""
    ends = ["\n", "\r\n", "\r", "\n", "$$\n"]
    return "".join("line %d é€%s" % (i, ends[i % len(ends)]) for i in range(count)) + "tail"


@contextlib.contextmanager
def working_directory(path):
    before = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(before)


def partitions_of(bag):
    return [list(part) for part in dask.compute(*bag.to_delayed())]


class Files(unittest.TestCase):
    """A folder of small files (the partitions of each are a few hundred
    bytes, so that several hold each file), computed on the synchronous
    scheduler unless a class says otherwise."""

    scheduler = "sync"

    def assertRecords(self, got, expected):
        """Equal lists of records, or the first that differs: unittest's
        diff of two lists of thousands of lines takes minutes."""
        got, expected = list(got), list(expected)
        if got != expected:
            at = next((i for i, pair in enumerate(zip(got, expected)) if pair[0] != pair[1]),
                      min(len(got), len(expected)))
            self.fail("%d records, %d expected; the first difference at %d: %r, expected %r"
                      % (len(got), len(expected), at, got[at:at + 2], expected[at:at + 2]))

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.mixed = cls.write("mixed.txt", mixed_lines(2000).encode())
        cls.plain = cls.write("plain.txt", b"".join(b"row %d\n" % i for i in range(3000)))
        cls.no_end = cls.write("no-end.txt", b"first\nsecond")
        cls.empty = cls.write("empty.txt", b"")
        cls.config = dask.config.set(scheduler=cls.scheduler)
        cls.config.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.config.__exit__(None, None, None)
        cls.tmp.cleanup()

    @classmethod
    def write(cls, name, data):
        path = os.path.join(cls.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    @classmethod
    def compress(cls, source, command, suffix):
        out = source + suffix
        with open(out, "wb") as f:
            subprocess.run(command + [source], stdout=f, check=True)
        return out


class Records(Files):
    SIZINGS = [{}, {"partitions": 5}, {"blocksize": 700}, {"blocksize": "1 KiB"}]

    def test_each_linedelimiter_gives_dask_s_records(self):
        # Dask's reader of whole files is the reference: its reader of
        # blocks translates "\n" into "\r\n" or "\r" for those delimiters.
        for delimiter in [None, "", "\n", "\r", "\r\n", "$$", "€\r"]:
            expected = theirs(self.mixed, linedelimiter=delimiter).compute()
            self.assertGreater(len(expected), 300)
            for sizing in self.SIZINGS:
                with self.subTest(linedelimiter=delimiter, **sizing):
                    bag = ours(self.mixed, sizing.get("partitions"), linedelimiter=delimiter,
                               blocksize=sizing.get("blocksize"))
                    self.assertRecords(bag.compute(), expected)
                    if sizing:
                        self.assertGreater(bag.npartitions, 4)
        # Without linedelimiter, records end at `delimiter`, a line feed,
        # untranslated: Dask's records for linedelimiter="\n", not its
        # default's.
        self.assertRecords(ours(self.mixed, 3).compute(),
                           theirs(self.mixed, linedelimiter="\n").compute())
        self.assertNotEqual(ours(self.mixed, 3).compute(),
                            ours(self.mixed, 3, linedelimiter=None).compute())

    def test_a_file_ending_in_its_delimiter_has_no_empty_record_after_it(self):
        # As Dask's reader of blocks gives it; its reader of whole files
        # adds an empty string after the last delimiter.
        path = self.write("dollars.txt", "".join("r%d$$" % i for i in range(500)).encode())
        expected = theirs(path, linedelimiter="$$", blocksize=300).compute()
        self.assertEqual(expected[-1], "r499$$")
        for sizing in self.SIZINGS:
            with self.subTest(**sizing):
                self.assertRecords(ours(path, sizing.get("partitions"), linedelimiter="$$",
                                        blocksize=sizing.get("blocksize")).compute(), expected)

    def test_encoding_and_errors_as_dask(self):
        text = "".join("zeile %d: grüße, ½ €\n" % i for i in range(800))
        latin = self.write("latin.txt", text.replace("€", "E").encode("latin-1"))
        broken = self.write("broken.txt", text.encode().replace(b"\xc3\xbc", b"\xfc"))
        sig = self.write("sig.txt", text.encode("utf-8-sig"))
        sixteen = self.write("sixteen.txt", text.encode("utf-16"))
        cases = [
            (latin, {"encoding": "latin-1"}, {}),
            (latin, {"encoding": "cp1252"}, {}),
            (broken, {"errors": "replace"}, {"partitions": 4}),
            (broken, {"errors": "ignore"}, {"partitions": 4}),
            (broken, {"errors": "surrogateescape"}, {"partitions": 4}),
            (broken, {"encoding": "ascii", "errors": "backslashreplace"}, {"partitions": 4}),
            (sig, {"encoding": "utf-8-sig"}, {"partitions": 4}),
            # The line feed is found as its two bytes, not as a byte inside
            # a character (one partition per file, as Dask reads it).
            (sixteen, {"encoding": "utf-16"}, {}),
        ]
        for path, options, sizing in cases:
            with self.subTest(os.path.basename(path), **options):
                expected = theirs(path, **options).compute()
                self.assertEqual(len(expected), 800)
                bag = ours(path, sizing.get("partitions"), **options)
                self.assertRecords(bag.compute(), expected)
        for call in (lambda: theirs(broken), lambda: ours(broken, 4),
                     lambda: ours(latin, encoding="ascii")):
            with self.subTest("strict"), self.assertRaises(UnicodeDecodeError):
                call().compute()


class Paths(Files):
    def test_include_path_gives_dask_s_paths(self):
        self.write("sub/other.txt", b"x\ny\nz\n")
        home = self.dir
        cases = [
            ("a relative glob", "*.txt"),
            ("a glob with ./", "./*.txt"),
            ("a list of relative names", ["plain.txt", "./no-end.txt", "sub/../empty.txt"]),
            ("an absolute name", self.mixed),
            ("a file:// URL", "file://" + self.no_end),
            ("a pathlib.Path", pathlib.Path("sub") / "other.txt"),
            ("a name under ~", "~/sub/*.txt"),
        ]
        with working_directory(self.dir), mock.patch.dict(os.environ, {"HOME": home}):
            for label, given in cases:
                expected = theirs(given, include_path=True).compute()
                self.assertTrue(expected)
                for sizing in ({}, {"partitions": 4}, {"blocksize": 900},
                               {"files_per_partition": 2}):
                    with self.subTest(label, **sizing):
                        got = ours(given, sizing.get("partitions"), include_path=True,
                                   blocksize=sizing.get("blocksize"), linedelimiter=None,
                                   files_per_partition=sizing.get("files_per_partition"))
                        self.assertRecords(got.compute(), expected)
                        # What the worker reads is the path normalized.
                        self.assertRecords(ours(given, sizing.get("partitions"),
                                                blocksize=sizing.get("blocksize"),
                                                linedelimiter=None).compute(),
                                           [line for line, _ in expected])


class Partitioning(Files):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = os.path.join(cls.dir, "few")
        sizes = [0, 40, 2500, 333, 0, 7000, 1000]
        cls.few = [cls.write("few/%02d.txt" % i, b"".join(b"f%d l%04d\n" % (i, j)
                                                      for j in range(size // 10))
                             + (b"no end" if i == 3 else b""))
                   for i, size in enumerate(sizes)]
        cls.glob = os.path.join(cls.folder, "*.txt")

    def test_files_per_partition_as_dask(self):
        for group in (1, 2, 3, 7, 20):
            for include_path in (False, True):
                with self.subTest(files_per_partition=group, include_path=include_path):
                    expected = theirs(self.glob, files_per_partition=group,
                                      include_path=include_path)
                    got = ours(self.glob, files_per_partition=group, include_path=include_path)
                    self.assertEqual(got.npartitions, expected.npartitions)
                    self.assertRecords(partitions_of(got), partitions_of(expected))

    def test_blocksize_gives_dask_s_partition_counts(self):
        # Lines are 10 bytes and blocks are at least 100: every block of
        # Dask's holds the start of a line, so its counts are exact ones.
        for blocksize in (100, 128.0, 1e3, "1 KiB", "0.5 kB", 2500, 10 ** 6):
            with self.subTest(blocksize=blocksize):
                expected = theirs(self.glob, blocksize=blocksize)
                got = ours(self.glob, blocksize=blocksize)
                self.assertEqual(got.npartitions, expected.npartitions)
                self.assertRecords(got.compute(), expected.compute())

    def test_one_partition_per_file_an_empty_one_too(self):
        expected = theirs(self.glob)
        got = ours(self.glob)
        self.assertEqual(got.npartitions, len(self.few))
        self.assertRecords(partitions_of(got), partitions_of(expected))

    def test_collection_false_gives_one_delayed_list_per_partition(self):
        for sizing in ({}, {"files_per_partition": 3}, {"blocksize": 800}):
            with self.subTest(**sizing):
                expected = theirs(self.glob, collection=False, **sizing)
                got = ours(self.glob, collection=False, **sizing)
                self.assertTrue(all(isinstance(one, Delayed) for one in got))
                self.assertEqual(len(got), len(expected))
                values = dask.compute(*got)
                self.assertTrue(all(isinstance(value, list) for value in values))
                expected_values = [list(value) for value in dask.compute(*expected)]
                if "blocksize" in sizing:
                    # Dask cuts blocks at byte offsets, and ours at record
                    # ends near them: the same count of partitions, not the
                    # same cuts.
                    values, expected_values = [sum(values, [])], [sum(expected_values, [])]
                self.assertRecords(values, expected_values)
        delayed = ours(self.glob, 12, collection=False, include_path=True)
        self.assertEqual(len(delayed), ours(self.glob, 12).npartitions)
        self.assertRecords([record for part in dask.compute(*delayed) for record in part],
                           theirs(self.glob, include_path=True).compute())


class Compression(Files):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.gz = cls.write("mixed.txt.gz", gzip.compress(cls.read(cls.mixed)))
        cls.bgzf = cls.compress(cls.mixed, ["bgzip", "-c"], ".bgz")
        cls.bgzf_gz = cls.compress(cls.mixed, ["bgzip", "-c"], ".b.gz")
        cls.zst = cls.zstd_frames(cls.mixed, 4)
        cls.gz_unnamed = cls.write("mixed.txt.data", gzip.compress(cls.read(cls.mixed)))

    @classmethod
    def zstd_frames(cls, source, count):
        """A zstd file of `count` frames, each of a piece of the source cut
        anywhere: what the library cuts a zstd file at."""
        data = cls.read(source)
        step = -(-len(data) // count)
        out = source + ".zst"
        with open(out, "wb") as f:
            for start in range(0, len(data), step):
                f.write(subprocess.run(["pzstd", "-q", "-c"], input=data[start:start + step],
                                       stdout=subprocess.PIPE, check=True).stdout)
        return out

    def test_compressed_files_give_dask_s_records_in_partitions(self):
        # Dask decodes gzip, one partition a file; its records of the plain
        # file are those of every compressed copy.
        expected = theirs(self.mixed).compute()
        self.assertRecords(theirs(self.gz).compute(), expected)
        cases = [(self.gz, ["infer", "gzip"]), (self.bgzf_gz, ["infer", "gzip"]),
                 (self.bgzf, ["infer", "gzip"]), (self.zst, ["infer", "zstd"]),
                 (self.gz_unnamed, ["infer", "gzip"]), (self.mixed, ["infer", None])]
        for path, compressions in cases:
            for compression in compressions:
                for partitions in (None, 4):
                    with self.subTest(os.path.basename(path), compression=compression,
                                      partitions=partitions):
                        bag = ours(path, partitions, compression=compression,
                                   linedelimiter=None)
                        self.assertEqual(bag.npartitions, partitions or 1)
                        self.assertRecords(bag.compute(), expected)
        # A glob of them, each file in its own partitions.
        pattern = self.mixed + ".*"
        bag = ours(pattern, blocksize=4096, include_path=True)
        files = sorted([self.gz, self.bgzf, self.bgzf_gz, self.zst, self.gz_unnamed])
        self.assertRecords(bag.compute(), [(line, path) for path in files
                                           for line in theirs(self.mixed, linedelimiter="\n")
                                           .compute()])
        self.assertGreater(bag.npartitions, 2 * len(files))

    def test_what_cannot_be_read_is_refused_saying_why(self):
        plain_gz = self.write("plain-named.gz", b"a\nb\n")
        bzip2 = self.write("plain.txt.bz2", bz2.compress(self.read(self.plain)))
        xz_unnamed = self.write("plain.txt.data", lzma.compress(self.read(self.plain)))
        cases = [
            # Formats the library does not decode, named or inferred.
            ((self.plain,), {"compression": "bz2"},
             ValueError, r"compression='bz2', which .* does not decode.*compression=None"),
            ((self.plain,), {"compression": "xz"}, ValueError, "'xz', which .* does not decode"),
            ((self.plain,), {"compression": "zip"}, ValueError, "'zip', which .* does not decode"),
            ((bzip2,), {}, ValueError,
             r"is bz2 by its name \(compression='infer', as Dask infers it\), which"),
            ((xz_unnamed,), {}, vorlane.VorlaneError, "xz"),
            # Formats other than the file's first bytes tell.
            ((self.plain,), {"compression": "gzip"}, ValueError,
             r"compression='gzip', but .*plain.txt' is not compressed by its first bytes.*"
             r"compression=None"),
            ((self.gz,), {"compression": None}, ValueError,
             r"compression=None, but .* is gzip by its first bytes.*compression='gzip'"),
            ((self.bgzf,), {"compression": "zstd"}, ValueError,
             r"is gzip \(BGZF\) by its first bytes.*compression='gzip'"),
            ((self.zst,), {"compression": "gzip"}, ValueError, "is zstd.*compression='zstd'"),
            ((plain_gz,), {}, ValueError,
             r"is gzip by its name .* but .* not compressed by its first bytes.*"
             r"compression=None"),
            # Remote filesystems.
            ((self.plain,), {"storage_options": {"anon": True}}, ValueError,
             "storage_options=.*anon.*drop it"),
            (("s3://bucket/key.txt",), {}, ValueError, "by their path.*s3://bucket.*mount it"),
            # Arguments that say the partitions twice.
            ((self.plain, "64 MiB"), {}, TypeError, "pass blocksize='64 MiB'"),
            ((self.plain, 4), {"blocksize": 100}, ValueError, "not both"),
            ((self.plain,), {"files_per_partition": 2, "blocksize": 100}, ValueError,
             "Only one of"),
            ((self.plain, 3), {"files_per_partition": 2}, ValueError, "Only one of"),
            ((self.plain,), {"files_per_partition": 0}, ValueError, "files_per_partition"),
            ((self.plain, None, "$$"), {"linedelimiter": "\n"}, ValueError,
             "delimiter or linedelimiter"),
        ]
        for args, options, error, text in cases:
            with self.subTest(args=args, **options), self.assertRaisesRegex(error, text):
                ours(*args, **options)
        # What the message says to pass reads the file; storage_options
        # with nothing in it asks nothing.
        self.assertRecords(ours(plain_gz, compression=None, storage_options={}).compute(),
                           ["a\n", "b\n"])
        self.assertEqual(ours(self.plain, storage_options=None).count().compute(), 3000)


class OnWorkers(Files):
    """The new arguments on worker processes: each partition's task, with
    its files' paths as Dask shows them, travels to the workers."""

    scheduler = None  # the client's

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cache = tempfile.TemporaryDirectory()
        cls.environment = mock.patch.dict(os.environ, {"XDG_CACHE_HOME": cls.cache.name})
        cls.environment.start()
        cls.cluster = distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
            silence_logs=logging.ERROR)
        cls.client = distributed.Client(cls.cluster)
        cls.gz = cls.write("mixed.txt.gz", gzip.compress(cls.read(cls.mixed)))

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()
        cls.environment.stop()
        cls.cache.cleanup()
        super().tearDownClass()

    def test_dask_s_arguments_on_a_cluster(self):
        self.assertEqual(len(self.client.scheduler_info()["workers"]), 2)
        files = [self.gz, self.plain, self.empty, self.no_end]
        reference = [(line, path) for path, source in zip(files, [self.mixed] + files[1:])
                     for line in theirs(source, linedelimiter=None).compute()]
        for sizing in ({}, {"partitions": 6}, {"files_per_partition": 3}):
            with self.subTest(**sizing):
                bag = ours(files, sizing.get("partitions"), include_path=True,
                           linedelimiter=None,
                           files_per_partition=sizing.get("files_per_partition"))
                self.assertRecords(self.client.compute(bag).result(), reference)
                delayed = ours(files, sizing.get("partitions"), include_path=True,
                               linedelimiter=None, collection=False,
                               files_per_partition=sizing.get("files_per_partition"))
                parts = self.client.compute(delayed, sync=True)
                self.assertEqual(len(parts), bag.npartitions)
                self.assertRecords([record for part in parts for record in part], reference)
        # The paths of Dask's own reader on the same cluster.
        self.assertRecords(self.client.compute(ours(files[1:], include_path=True)).result(),
                           self.client.compute(theirs(files[1:], include_path=True)).result())


if __name__ == "__main__":
    unittest.main()
