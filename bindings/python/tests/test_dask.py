"""vorlane.dask on a real scheduler: a distributed.LocalCluster with two
worker processes, compared with pandas on the whole file and with Dask's own
readers on the same file. The library comes from VORLANE_LIBRARY (set by
CTest), which the worker processes inherit.
"""

import csv
import logging
import os
import pickle
import subprocess
import sys
import tempfile
import tracemalloc
import unittest

BINDING_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BINDING_DIR)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dask  # noqa: E402
import dask.bag  # noqa: E402
import dask.dataframe  # noqa: E402
import distributed  # noqa: E402
import pandas  # noqa: E402
import pandas.testing  # noqa: E402

import csv_files  # noqa: E402
import vorlane  # noqa: E402
import vorlane.dask  # noqa: E402

MARKER = "needle-only-in-the-file"


def table_rows(count):
    """Rows with the things that trip CSV readers: quoted commas, empty
    fields (NaN), text beyond ASCII, floats, a boolean column."""
    rows = []
    for i in range(count):
        name = '"Smith, %s"' % ("Ann" if i % 5 else "Åsa") if i % 3 == 0 else "n%d" % (i % 11)
        score = "" if i % 7 == 0 else "%.3f" % (i * 0.37)
        rows.append("%d,k%d,%s,%s,%s\n" % (i, i % 13, name, score, "true" if i % 2 else "false"))
    rows[count // 2] = "%d,k0,%s,1.0,true\n" % (count // 2, MARKER)
    return "".join(rows)


HEADER = "id,key,name,score,flag\n"


def find_readers(tasks):
    """The partition readers of vorlane.dask.read_csv inside graph tasks."""
    for task in tasks:
        if isinstance(task, vorlane._dask_csv._CsvPart):
            yield task
        elif isinstance(task, (tuple, list)):
            yield from find_readers(task)
        elif isinstance(task, dict):
            yield from find_readers(task.values())
        elif hasattr(task, "dsk"):  # a fused subgraph
            yield from find_readers(task.dsk.values())


CLUSTER = {}


def setUpModule():
    # The workers find compressed files' indexes in this cache: set before
    # they start, so they inherit it.
    CLUSTER["cache"] = tempfile.TemporaryDirectory()
    os.environ["XDG_CACHE_HOME"] = CLUSTER["cache"].name
    # One cluster for every test: starting worker processes takes seconds.
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
        silence_logs=logging.ERROR)
    CLUSTER["cluster"] = cluster
    CLUSTER["client"] = distributed.Client(cluster)


def tearDownModule():
    CLUSTER["client"].close()
    CLUSTER["cluster"].close()
    CLUSTER["cache"].cleanup()


class Cluster(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.client = CLUSTER["client"]
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.csv = cls.write("table.csv", (HEADER + table_rows(20000)).encode())
        cls.headless = cls.write("headless.csv", table_rows(5000).encode())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def write(cls, name, data):
        path = os.path.join(cls.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


class Scheduler(Cluster):
    def test_two_worker_processes_besides_this_one(self):
        self.assertEqual(len(self.client.scheduler_info()["workers"]), 2)
        pids = self.client.run(os.getpid)
        self.assertEqual(len(set(pids.values()) | {os.getpid()}), 3)


class ReadCsv(Cluster):
    def frames(self, path, partitions, **options):
        ours = vorlane.dask.read_csv(path, partitions, **options)
        self.assertEqual(ours.npartitions, partitions)
        got = ours.compute().reset_index(drop=True)
        expected = pandas.read_csv(path, **options)
        return ours, got, expected

    def test_equals_pandas_on_the_whole_file(self):
        names = ["id", "key", "name", "score", "flag"]
        cases = [
            ("defaults", self.csv, 7, {}),
            ("one partition", self.csv, 1, {}),
            ("usecols and dtype", self.csv, 5, {"usecols": ["id", "score", "name"],
                                                "dtype": {"id": "float64"}}),
            ("index_col", self.csv, 3, {"index_col": "id"}),
            ("no header, names", self.headless, 4, {"header": None, "names": names}),
            ("header replaced by names", self.csv, 4, {"header": 0, "names": names}),
        ]
        for name, path, partitions, options in cases:
            with self.subTest(name):
                ours, got, expected = self.frames(path, partitions, **options)
                if "index_col" in options:
                    got = ours.compute()
                pandas.testing.assert_frame_equal(got, expected)
                self.assertEqual(dict(ours.dtypes), dict(expected.dtypes))

    def test_a_column_selection_reads_only_those_columns(self):
        for options in ({}, {"dtype": {"id": "float64"}}):
            with self.subTest(options=options):
                frame = vorlane.dask.read_csv(self.csv, 4, **options)
                picked = frame[["score", "id"]]
                (optimized,) = dask.optimize(picked)
                readers = list(find_readers(dict(optimized.__dask_graph__()).values()))
                self.assertEqual(len(readers), 4)
                self.assertEqual({tuple(r.columns) for r in readers}, {("id", "score")})
                expected = pandas.read_csv(self.csv, **options)[["score", "id"]]
                pandas.testing.assert_frame_equal(picked.compute().reset_index(drop=True), expected)
                sums = frame.groupby("key")["score"].sum().compute().sort_index()
                pandas.testing.assert_series_equal(sums, expected.join(
                    pandas.read_csv(self.csv)["key"]).groupby("key")["score"].sum())

    def test_equals_dask_s_own_reader(self):
        size = os.path.getsize(self.csv)
        theirs = dask.dataframe.read_csv(self.csv, blocksize=size // 6 + 1)
        ours = vorlane.dask.read_csv(self.csv, 6)
        pandas.testing.assert_frame_equal(ours.compute().reset_index(drop=True),
                                          theirs.compute().reset_index(drop=True))
        # Exactly the partitions asked for, none of them empty.
        lengths = ours.map_partitions(len).compute().tolist()
        self.assertEqual((len(lengths), sum(lengths)), (6, 20000))
        self.assertGreater(min(lengths), 2000)

    def test_quoted_line_feeds_stay_in_their_rows_where_dask_s_own_reader_breaks(self):
        # Every other row has a quoted field running over several lines.
        rows = [b"id,note,value\n"]
        for i in range(6000):
            note = b'"line one\nline two, ""quoted""\nline three"' if i % 2 else b"plain"
            rows.append(b"%d,%s,%d\n" % (i, note, i * 3))
        path = self.write("multiline.csv", b"".join(rows))
        expected = pandas.read_csv(path)
        ours = vorlane.dask.read_csv(path, 6)
        pandas.testing.assert_frame_equal(ours.compute().reset_index(drop=True), expected)
        self.assertEqual(ours.npartitions, 6)
        # Dask's own reader cuts blocks at line feeds, inside the quoted
        # fields: a block that starts inside one fails, either ending inside
        # a string (pandas' ParserError) or with text where its numbers go
        # (Dask's "Mismatched dtypes"), whichever block is read first.
        size = os.path.getsize(path)
        theirs = dask.dataframe.read_csv(path, blocksize=size // 6 + 1)
        with self.assertRaisesRegex(ValueError, "EOF inside string|Mismatched dtypes"):
            theirs.compute()
        # Another quotechar is the quote the plan follows.
        single = self.write("single.csv", b"".join(rows).replace(b'"', b"'"))
        pandas.testing.assert_frame_equal(
            vorlane.dask.read_csv(single, 5, quotechar="'").compute().reset_index(drop=True),
            pandas.read_csv(single, quotechar="'"))

    def test_dialects_today_s_rule_cuts_wrongly(self):
        # Files pandas reads, in the dialects of its options, on which the
        # quote-parity rule cuts inside records (shown by planning with it).
        files = [
            ("escaped quotes", {"escapechar": "\\"}, b"id,n,text\n" + b"".join(
                [b'%d,%d,"say \\"hi"\n', b'%d,%d,5\'10\\" tall\n',
                 b'%d,%d,"a\nb \\"q"\n'][i % 3] % (i, i * 2) for i in range(3000))),
            ("comments", {"comment": "#"}, b"id,n,text\n" + b"".join(
                [b'# it\'s "draft\n', b'%d,%d,x # note\n', b'%d,%d,"a\nb"\n'][i % 3]
                .replace(b"%d,%d", b"%d,%d" % (i, i * 2)) for i in range(3000))),
            ("tabs", {"sep": "\t"}, b"id\tn\ttext\n" + b"".join(
                [b'%d\t%d\t5\'10"\n', b'%d\t%d\t"tab\there\nline"\n'][i % 2] % (i, i * 2)
                for i in range(3000))),
            ("no quoting", {"quoting": csv.QUOTE_NONE}, b"id,n,text\n" + b"".join(
                (b'%d,%d,he said "hi\n' if i == 1 else b'%d,%d,x\n') % (i, i * 2)
                for i in range(3000))),
            ("bare quotes", {}, b"id,n,text\n" + b"".join(
                [b'%d,%d,Int"l\n', b'%d,%d,"a\nb"\n'][i % 2] % (i, i * 2) for i in range(3000))),
            ("CR-only", {}, b"id,n,text\r" + b"".join(
                [b'%d,%d,x\r', b'%d,%d,"a\rb"\r'][i % 2] % (i, i * 2) for i in range(3000))),
        ]

        def parity(path, partitions):
            return vorlane.plan_partition_ranges(path, partitions, source="pread", csv="rfc4180")

        for name, options, data in files:
            with self.subTest(name):
                path = self.write("dialect.csv", data)
                expected = pandas.read_csv(path, **options)
                self.assertGreater(len(expected), 1900)
                ours = vorlane.dask.read_csv(path, 6, **options)
                self.assertEqual(ours.npartitions, 6)
                pandas.testing.assert_frame_equal(ours.compute().reset_index(drop=True),
                                                  expected)
                try:
                    theirs = vorlane.dask.read_csv(path, 6, planner=parity, **options)
                    broken = theirs.npartitions < 6 or not theirs.compute().reset_index(
                        drop=True).equals(expected)
                except (ValueError, pandas.errors.ParserError):
                    broken = True
                self.assertTrue(broken)

    def test_the_table_s_partitions_parse_in_pandas_as_the_whole_file(self):
        # The plans test_vorlane.py checks in every entry point, judged by
        # pandas: every file of the table it reads, header only on the
        # first partition. Near the record count only for the smaller
        # files, where a parse per record stays quick.
        for file in csv_files.all_files():
            if not file.pandas:
                continue
            path = self.write("table.csv", file.data)
            keywords = dict({"csv": True}, **file.dialect)
            whole = csv_files.pandas_rows(file.data, file.dialect)
            counts = csv_files.partition_counts(len(whole))
            if len(whole) > 600:
                counts = [n for n in counts if n <= 64]
            for n in counts:
                with self.subTest(file.name, n=n):
                    ranges = vorlane.plan_partition_ranges(path, n, source="pread",
                                                           **keywords)
                    parts = [csv_files.pandas_rows(file.data[s:e], file.dialect)
                             for s, e in ranges]
                    self.assertEqual(sum(parts, []), whole)
            if file.parity_breaks:
                with self.subTest(file.name, rule="rfc4180"):
                    quote = file.dialect.get("quote", b'"') or b'"'
                    faults = 0
                    for n in (2, 7, 16, 64):
                        ranges = vorlane.plan_partition_ranges(path, n, csv="rfc4180", quote=quote)
                        try:
                            parsed = sum((csv_files.pandas_rows(file.data[s:e], file.dialect)
                                          for s, e in ranges), [])
                        except pandas.errors.ParserError:
                            parsed = None
                        ours = vorlane.plan_partition_ranges(path, n, **keywords)
                        faults += parsed != whole or len(ranges) < len(ours)
                    self.assertGreater(faults, 0)

    def test_each_partition_is_its_planned_range(self):
        ranges = vorlane.plan_partition_ranges(self.csv, 5, source="pread")
        frame = vorlane.dask.read_csv(self.csv, 5)
        with open(self.csv, "rb") as f:
            data = f.read()
        for i, (start, end) in enumerate(ranges):
            with self.subTest(partition=i):
                lines = data[start:end].count(b"\n") - (1 if start == 0 else 0)
                self.assertEqual(len(frame.get_partition(i).compute()), lines)

    def test_column_types_widen_or_fail_clearly(self):
        # score is float from the first row on (an empty field); a later
        # partition of whole numbers is widened to float, as pandas reads it.
        widen = self.write("widen.csv", b"a,score\n" + b"".join(
            b"%d,%s\n" % (i, b"" if i == 0 else (b"%d" % i if i > 5000 else b"%d.5" % i))
            for i in range(10000)))
        got = vorlane.dask.read_csv(widen, 4).compute().reset_index(drop=True)
        pandas.testing.assert_frame_equal(got, pandas.read_csv(widen))
        # Text in a column of numbers past the sample cannot be matched.
        clash = self.write("clash.csv", b"a,b\n" + b"1,2\n" * 100000 + b"x,2\n")
        with self.assertRaisesRegex(ValueError, r"dtype=.*") as caught:
            vorlane.dask.read_csv(clash, 4).compute()
        self.assertIn("a: int64 in the sample, object here", str(caught.exception))
        self.assertEqual(
            len(vorlane.dask.read_csv(clash, 4, dtype={"a": object}).compute()), 100001)

    def test_text_columns_stay_text_past_the_sample(self):
        # The first 256 KiB show each column as text; the rows after it look
        # like numbers, which a partition reading on its own would make 4
        # of "004", and 4.1 of "4.10".
        def rows(first, later):
            return "".join("%d,%s\n" % (i, first % i) for i in range(20000)) + \
                "".join("%d,%s\n" % (20000 + i, later % i) for i in range(20000))

        cases = [
            ("zero-padded codes", "id,code\n" + rows("A%06d", "%06d"), {}),
            ("versions", "id,version\n" + rows("v%d.1", "4.%d0"), {}),
            ("an empty field stays NaN", "id,code\n" + rows("x%d", "%03d") + "40000,\n", {}),
            ("the caller's dtype wins", "id,code\n" + rows("A%06d", "%06d"),
             {"dtype": {"id": "float64"}}),
        ]
        for label, text, options in cases:
            with self.subTest(label):
                path = self.write("text.csv", text.encode())
                got = vorlane.dask.read_csv(path, 6, **options).compute().reset_index(drop=True)
                expected = pandas.read_csv(path, **options)
                pandas.testing.assert_frame_equal(got, expected)
                self.assertEqual({type(v) for v in got.iloc[:, 1].dropna()}, {str})

    def test_values_the_sample_s_type_cannot_hold_fail_naming_the_dtype(self):
        # pandas reads the whole column as float (or text); a partition that
        # kept the sample's int64 would differ from the ones after it.
        cases = [("a fraction", "1.5", "float64"), ("an empty field", "", "float64"),
                 ("text", "n/a!", "object")]
        for label, later, dtype in cases:
            with self.subTest(label):
                path = self.write("late.csv", b"a,b\n" + b"1,2\n" * 100000
                                  + b"%s,2\n" % later.encode())
                with self.assertRaises(ValueError) as caught:
                    vorlane.dask.read_csv(path, 4).compute()
                message = str(caught.exception)
                self.assertIn("a: int64 in the sample, %s here" % dtype, message)
                self.assertIn("dtype={'a': '%s'}" % dtype, message)
                fixed = vorlane.dask.read_csv(path, 4, dtype={"a": dtype}).compute()
                pandas.testing.assert_frame_equal(fixed.reset_index(drop=True),
                                                  pandas.read_csv(path, dtype={"a": dtype}))

    def test_the_header_is_where_pandas_finds_it(self):
        # Before, the first line was taken as the header and put in front of
        # every partition: a blank or comment line first gave KeyError.
        rows = table_rows(4000)
        names = ["i", "k", "n", "s", "f"]
        latin = ("idé,key,name,score,flag\n" + rows).encode("latin-1", "replace")
        cases = [
            ("a blank line first", "\n" + HEADER + rows, {}),
            ("blank and space-only lines first", "\n  \n\t\n" + HEADER + rows, {}),
            ("comment lines first", "# made by hand\n#\n" + HEADER + rows, {"comment": "#"}),
            ("header=2", "a title\nsecond,line\n" + HEADER + rows, {"header": 2}),
            ("header=1 after a blank line", "\nskip me\n" + HEADER + rows, {"header": 1}),
            ("names= replacing the header", HEADER + rows, {"names": names, "header": 0}),
            ("names= without a header", rows, {"names": names}),
            ("header=None, a blank line first", "\n" + rows, {"header": None}),
            ("usecols, a blank line first", "\n" + HEADER + rows, {"usecols": ["id", "name"]}),
            ("a byte-order mark", "\ufeff" + HEADER + rows, {}),
            ("blank lines kept as rows", HEADER + rows, {"skip_blank_lines": False}),
        ]
        for label, text, options in cases:
            with self.subTest(label):
                path = self.write("header.csv", text.encode())
                got = vorlane.dask.read_csv(path, 4, **options).compute().reset_index(drop=True)
                pandas.testing.assert_frame_equal(got, pandas.read_csv(path, **options))
        with self.subTest("latin-1"):
            path = self.write("latin.csv", b"\n" + latin)
            got = vorlane.dask.read_csv(path, 4, encoding="latin-1").compute()
            pandas.testing.assert_frame_equal(got.reset_index(drop=True),
                                              pandas.read_csv(path, encoding="latin-1"))
            self.assertEqual(got.columns[0], "idé")
        with self.subTest("utf-8-sig"):
            # The byte-order mark comes once, at the file's start: the
            # separator is "," inside the file, not the mark and ",".
            path = self.write("sig.csv", ("\ufeff" + HEADER + rows).encode())
            got = vorlane.dask.read_csv(path, 4, encoding="utf-8-sig").compute()
            pandas.testing.assert_frame_equal(got.reset_index(drop=True),
                                              pandas.read_csv(path, encoding="utf-8-sig"))

    def test_rows_after_a_blank_first_line_are_all_read(self):
        # A blank (or spaces-only) first line is no header: every partition
        # is given the row pandas takes its column names from, and no
        # partition's first row is taken for one.
        for first in ("\n", "   \n"):
            with self.subTest(first=first):
                path = self.write("blank.csv", (first + HEADER + table_rows(4000)).encode())
                expected = pandas.read_csv(path)
                got = vorlane.dask.read_csv(path, 4).compute().reset_index(drop=True)
                pandas.testing.assert_frame_equal(got, expected)

    def test_a_swapped_planner_gives_the_same_rows(self):
        with open(self.csv, "rb") as f:
            data = f.read()
        cuts = [0]
        for _ in range(3):
            cuts.append(data.index(b"\n", cuts[-1] + 100) + 1)
        ranges = list(zip(cuts, cuts[1:] + [len(data)]))
        calls = []

        def planner(path, partitions):
            calls.append((path, partitions))
            return ranges

        frame = vorlane.dask.read_csv(self.csv, 9, planner=planner)
        self.assertEqual((calls, frame.npartitions), ([(self.csv, 9)], 4))
        pandas.testing.assert_frame_equal(frame.compute().reset_index(drop=True),
                                          pandas.read_csv(self.csv))

    def test_refused_options_and_files(self):
        xz = self.write("table.csv.xz", b"\xfd7zXZ\x00\x00\x04\xe6\xd6\xb4\x46")
        cases = [({"skiprows": 2}, self.csv, "how many lines come before it"),
                 ({"skiprows": [1, 5]}, self.csv, "how many lines come before it"),
                 ({"nrows": 10}, self.csv, "head"),
                 ({"skipfooter": 1}, self.csv, "how many rows come after it"),
                 ({"header": [0, 1]}, self.csv, "several header lines"),
                 ({"header": -1}, self.csv, "the number of one row"),
                 ({"chunksize": 10}, self.csv, "the partitions are the chunks"),
                 ({"iterator": True}, self.csv, "the partitions are the chunks"),
                 ({"compression": "bz2"}, self.csv, "decompress"),
                 ({"compression": "gzip"}, self.csv, "is plain")]
        for options, path, why in cases:
            with self.subTest(options=options, path=path), \
                    self.assertRaisesRegex(ValueError, why):
                vorlane.dask.read_csv(path, 2, **options)
        with self.assertRaisesRegex(vorlane.VorlaneError, "xz-compressed files are not supported"):
            vorlane.dask.read_csv(xz, 2)

    def test_dialects_that_cannot_be_partitioned_are_refused_saying_why(self):
        class Spaced(csv.excel):
            skipinitialspace = True

        cases = [
            ({"sep": ";;"}, "regular expression"),
            ({"sep": r"\s+"}, "regular expression"),
            ({"delimiter": "ab"}, "regular expression"),
            ({"sep": None}, "guessed"),
            ({"delim_whitespace": True}, "white space"),
            ({"skipinitialspace": True}, "skipinitialspace"),
            ({"quotechar": "\u00ab"}, "2 bytes"),
            ({"sep": "\u00a7"}, "2 bytes"),
            ({"escapechar": "ab"}, "one character"),
            ({"comment": ","}, "dialect bytes must differ from each other"),
            ({"quotechar": ","}, "dialect bytes must differ from each other"),
            ({"dialect": Spaced}, "skipinitialspace"),
        ]
        for options, words in cases:
            with self.subTest(options=options):
                with self.assertRaises(ValueError) as caught:
                    vorlane.dask.read_csv(self.csv, 2, **options)
                self.assertIn(words, str(caught.exception))

    def test_frames_pandas_gives_where_a_partition_alone_would_decide_otherwise(self):
        # Each file is small enough that every partition sees a few rows,
        # and each case is one that a partition read on its own gets wrong.
        cases = [
            ("booleans with a missing value", "a,b\nTrue,1\n,2\nFalse,3\nTrue,4\n", {}),
            ("booleans, then a partition of none", "a,b\nTrue,1\n,2\n,3\n,4\n", {}),
            ("repeated names", "a,a,b\n001,002,x\n003,4,y\n5,6,z\n", {}),
            ("repeated names, no text", "a,a\n1,2\n3,4\n5,6\n", {}),
            ("more fields than names: an index", "a,b\n1,2,3\n4,5\n6,7,8\n9,10\n", {}),
            ("an index of text", "a\nx,1,2\n4,5,6\n006,7,8\n", {}),
            ("an index, header=None", "1,2,3\n4,5\n6,7,8\n", {"header": None,
                                                               "names": ["a", "b"]}),
            ("index_col of text that looks numeric", "k,v\nx,1\ny,2\n004,3\n005,4\n",
             {"index_col": "k"}),
            ("index_col by place", "k,v\nx,1\ny,2\n004,3\n005,4\n", {"index_col": 0}),
            ("text past the sample's numbers", "k,v\nx,1\n2,y\n003,004\n", {}),
        ]
        for label, text, options in cases:
            path = self.write("decide.csv", text.encode())
            expected = pandas.read_csv(path, **options)
            for partitions in (1, 2, 3):
                with self.subTest(label, partitions=partitions):
                    got = vorlane.dask.read_csv(path, partitions, **options).compute()
                    if isinstance(expected.index, pandas.RangeIndex):
                        got = got.reset_index(drop=True)
                    pandas.testing.assert_frame_equal(got, expected)

    def test_categories_are_unknown_until_computed(self):
        path = self.write("fruit.csv", b"fruit,n\napple,1\npear,2\nplum,3\nkiwi,4\n" +
                          b"".join(b"fig,%d\n" % i for i in range(20000)) + b"apple,0\n")
        expected = pandas.read_csv(path, dtype={"fruit": "category"})
        for dtype in ("category", pandas.CategoricalDtype()):
            for partitions in (1, 2, 5):
                with self.subTest(dtype=dtype, partitions=partitions):
                    frame = vorlane.dask.read_csv(path, partitions, dtype={"fruit": dtype})
                    self.assertFalse(frame._meta.fruit.cat.categories.equals(
                        expected.fruit.cat.categories))  # not the sample's
                    self.assertEqual(list(frame._meta.fruit.cat.categories),
                                     list(dask.dataframe.read_csv(
                                         path, dtype={"fruit": "category"})._meta.fruit
                                          .cat.categories))
                    got = frame.compute().reset_index(drop=True)
                    self.assertEqual(sorted(got.fruit.cat.categories),
                                     list(expected.fruit.cat.categories))
                    pandas.testing.assert_series_equal(got.fruit.astype(str),
                                                       expected.fruit.astype(str))
        known = pandas.CategoricalDtype(["apple", "fig", "kiwi", "pear", "plum"])
        frame = vorlane.dask.read_csv(path, 3, dtype={"fruit": known})
        self.assertEqual(frame._meta.fruit.dtype, known)
        pandas.testing.assert_frame_equal(frame.compute().reset_index(drop=True),
                                          pandas.read_csv(path, dtype={"fruit": known}))

    def test_dask_s_arguments_keep_their_meaning(self):
        ints = self.write("ints.csv", b"a,b\n" + b"".join(b"%d,x%d\n" % (i, i)
                                                          for i in range(1000)))
        crlf = self.write("crlf.csv", b"a,b\r\n1,\"x\r\ny\"\r\n2,z\r\n" * 50)
        wide = self.write("wide.csv", b"a,b\n" + b"1,2\n" * 100 + b"3.5,x\n")
        cases = [
            ("assume_missing", ints, {"assume_missing": True},
             lambda: pandas.read_csv(ints).astype({"a": float})),
            ("lineterminator \\r\\n, as Dask takes it", crlf, {"lineterminator": "\r\n"},
             lambda: pandas.read_csv(crlf)),
            ("sample_rows", ints, {"sample_rows": 3}, lambda: pandas.read_csv(ints)),
            ("enforce", ints, {"enforce": True}, lambda: pandas.read_csv(ints)),
            ("storage_options empty", ints, {"storage_options": {}},
             lambda: pandas.read_csv(ints)),
            ("compression named", ints, {"compression": None}, lambda: pandas.read_csv(ints)),
            ("read_table", ints, {"reader": vorlane.dask.read_table, "sep": ","},
             lambda: pandas.read_csv(ints)),
        ]
        for label, path, options, expected in cases:
            with self.subTest(label):
                reader = options.pop("reader", vorlane.dask.read_csv)
                got = reader(path, 3, **options).compute().reset_index(drop=True)
                pandas.testing.assert_frame_equal(got, expected())
        # The types come from the sample: a sample of whole numbers cannot
        # hold what comes later, and says so; one that reaches it can.
        with self.assertRaisesRegex(ValueError, "pass dtype="):
            vorlane.dask.read_csv(wide, 2, sample=20).compute()
        pandas.testing.assert_frame_equal(
            vorlane.dask.read_csv(wide, sample=False, blocksize=None).compute(),
            pandas.read_csv(wide))
        tabs = self.write("tabs.tsv", b"a\tb\n1\t2\n3\t4\n")
        pandas.testing.assert_frame_equal(
            vorlane.dask.read_table(tabs, 2).compute().reset_index(drop=True),
            pandas.read_table(tabs))
        refused = [({"storage_options": {"anon": True}}, "storage_options"),
                   ({"sample": 0}, "sample=0"), ({"sample_rows": 0}, "sample_rows=0"),
                   ({"skiprows": 2}, "skiprows")]
        for options, words in refused:
            with self.subTest(refused=options), self.assertRaisesRegex(ValueError, words):
                vorlane.dask.read_csv(ints, 2, **options)

    def test_a_partition_pandas_refuses_is_named(self):
        # Past the sample, so that only the partition holding it fails.
        path = self.write("ragged.csv", b"a,b\n" + b"1,2\n" * 100000 + b"1,2,3,4\n" + b"5,6\n")
        with self.assertRaises(pandas.errors.ParserError) as caught:
            pandas.read_csv(path)
        frame = vorlane.dask.read_csv(path, 4)
        with self.assertRaises(pandas.errors.ParserError) as ours:
            frame.compute()
        self.assertIn("ragged.csv' from byte", str(ours.exception))
        self.assertIn(str(caught.exception).split(".")[0], str(ours.exception))

    def test_empty_and_missing_files_fail_as_pandas_fails(self):
        empty = self.write("empty.csv", b"")
        with self.assertRaises(pandas.errors.EmptyDataError):
            vorlane.dask.read_csv(empty, 2)
        header_only = self.write("header.csv", HEADER.encode())
        got = vorlane.dask.read_csv(header_only, 3).compute()
        self.assertEqual((list(got.columns), len(got)), (HEADER.strip().split(","), 0))
        with self.assertRaises(FileNotFoundError):
            vorlane.dask.read_csv(os.path.join(self.dir, "missing.csv"), 2)

    def test_only_path_and_offsets_travel_to_the_workers(self):
        frame = vorlane.dask.read_csv(self.csv, 4)
        bag = vorlane.dask.read_text(self.csv, 4)
        for collection in (frame, bag):
            graph = dict(collection.__dask_graph__())
            blob = pickle.dumps(graph)
            self.assertNotIn(MARKER.encode(), blob)
            self.assertLess(len(blob), 64 * 1024)

    def test_planning_uses_positional_reads(self):
        seen = []
        real = vorlane._dask_files.plan_partition_ranges

        def spy(path, n, delimiter=b"\n", source="mmap", window_bytes=1 << 20, **csv):
            seen.append(source)
            return real(path, n, delimiter, source, window_bytes, **csv)

        vorlane._dask_files.plan_partition_ranges = spy
        try:
            vorlane.dask.read_csv(self.csv, 3)
            vorlane.dask.read_text(self.csv, 3)
        finally:
            vorlane._dask_files.plan_partition_ranges = real
        self.assertEqual(seen, ["pread", "pread"])

    def test_pandas_reads_a_chunk_through_a_reader(self):
        with vorlane.open(self.headless) as f:
            f.partition(3)
            frames = [pandas.read_csv(f.reader(i), header=None) for i in range(len(f))]
        pandas.testing.assert_frame_equal(pandas.concat(frames, ignore_index=True),
                                          pandas.read_csv(self.headless, header=None))


class ReadText(Cluster):
    def test_equals_dask_s_own_read_text(self):
        no_final = self.write("no-final.txt", b"".join(b"%d\n" % i for i in range(3000)) + b"tail")
        unicode = self.write("unicode.txt", "".join("åäö %d €\n" % i for i in range(3000)).encode())
        for path, partitions in [(self.csv, 6), (no_final, 4), (unicode, 3)]:
            with self.subTest(path=os.path.basename(path)):
                ours = vorlane.dask.read_text(path, partitions)
                theirs = dask.bag.read_text(path, blocksize=os.path.getsize(path) // partitions + 1,
                                            linedelimiter="\n")
                self.assertEqual(ours.npartitions, partitions)
                got = ours.compute()
                self.assertTrue(got == theirs.compute())  # (a diff of 20000 lines helps no one)
                with open(path, "rb") as f:
                    self.assertEqual("".join(got).encode(), f.read())

    def test_a_pattern_delimiter_keeps_the_records_bytes(self):
        # Dask's own reader translates "\r\n" before splitting and gives
        # "line 0\r\r\n"; the records here are the file's bytes.
        crlf = self.write("crlf.txt", b"".join(b"line %d\r\n" % i for i in range(3000)))
        got = vorlane.dask.read_text(crlf, 5, b"\r\n").compute()
        self.assertEqual(got, ["line %d\r\n" % i for i in range(3000)])

    def test_partitions_are_the_planned_ranges(self):
        ranges = vorlane.plan_partition_ranges(self.csv, 4, source="pread")
        # A partition reaches map_partitions as an iterator, as from Dask's
        # own reader of a whole file.
        counts = vorlane.dask.read_text(self.csv, 4).map_partitions(
            lambda p: [sum(1 for _ in p)]).compute()
        with open(self.csv, "rb") as f:
            data = f.read()
        self.assertEqual(counts, [data[s:e].count(b"\n") for s, e in ranges])

    def test_a_name_that_plans_also_reads_on_the_workers(self):  # and read_csv's header
        # The library opens a name that is not UTF-8 with U+FFFD in place of
        # its ill-formed bytes when no file has the exact name; the workers'
        # reads resolve it the same way.
        directory = os.fsencode(self.dir)
        path = os.path.join(directory, b"caf\xe9.txt")
        neighbour = os.path.join(directory, "caf\ufffd.txt".encode())
        with open(neighbour, "wb") as f:
            f.write(b"name,n\n" + b"".join(b"replaced,%d\n" % i for i in range(100)))
        try:
            for given in (path, os.fsdecode(path)):
                with self.subTest(path_type=type(given)):
                    got = vorlane.dask.read_text(given, 3).compute()
                    self.assertEqual(got, ["name,n\n"] + ["replaced,%d\n" % i for i in range(100)])
                    frame = vorlane.dask.read_csv(given, 3).compute()
                    self.assertEqual(list(frame["n"]), list(range(100)))
        finally:
            os.unlink(neighbour)
        for read in (vorlane.dask.read_text, vorlane.dask.read_csv):
            with self.subTest(read=read.__name__), self.assertRaises(FileNotFoundError) as caught:
                read(path, 3)
            self.assertEqual(caught.exception.filename, os.fsdecode(path))

    def test_empty_file_and_str_delimiter(self):
        empty = self.write("empty.txt", b"")
        bag = vorlane.dask.read_text(empty, 3)
        self.assertEqual((bag.npartitions, bag.compute()), (1, []))
        # Line feeds only: no other line break of Unicode splits a record.
        odd = self.write("odd.txt", "a\rb\r\nc\u2028d\x0be\n\nf".encode())
        self.assertEqual(vorlane.dask.read_text(odd, 2).compute(),
                         ["a\rb\r\n", "c\u2028d\x0be\n", "\n", "f"])
        path = self.write("semicolons.txt", "a;bé;c".encode("latin-1"))
        got = vorlane.dask.read_text(path, 2, ";", encoding="latin-1").compute()
        self.assertEqual(got, ["a;", "bé;", "c"])
        # The partitions end at ";", not at the byte-order mark and ";".
        path = self.write("sig.txt", "\ufeffa;bé;c;d".encode())
        bag = vorlane.dask.read_text(path, 3, ";", encoding="utf-8-sig")
        self.assertEqual([list(part.compute()) for part in bag.to_delayed()],
                         [["a;"], ["bé;"], ["c;", "d"]])



class ManyFiles(Cluster):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.mkdir(os.path.join(cls.dir, "many"))
        os.mkdir(os.path.join(cls.dir, "bare"))
        cls.tables, cls.bare = [], []
        for i, count in enumerate([3000, 10, 8000]):
            cls.tables.append(cls.write("many/part-%d.csv" % i,
                                        (HEADER + table_rows(count)).encode()))
            cls.bare.append(cls.write("bare/part-%d.csv" % i, table_rows(count + 1).encode()))
        cls.glob = os.path.join(cls.dir, "many", "*.csv")

    def expected(self, paths, **options):
        return pandas.concat([pandas.read_csv(path, **options) for path in paths],
                             ignore_index=True)

    def test_a_glob_or_a_list_reads_each_file_as_pandas_does_in_order(self):
        names = ["id", "key", "name", "score", "flag"]
        reordered = [self.tables[2], self.tables[0]]
        sizes = [os.path.getsize(path) for path in self.tables]
        cases = [
            ("a glob, 6 partitions", self.glob, self.tables, {"partitions": 6}, 6),
            ("a list as given", reordered, reordered, {"partitions": 2}, 2),
            ("more files than partitions", self.glob, self.tables, {"partitions": 2}, 3),
            # Dask's counts: the whole blocks of each file, one at least.
            ("blocksize as a string", self.glob, self.tables, {"blocksize": "64 KiB"},
             sum(max(1, size // 65536) for size in sizes)),
            ("blocksize in bytes", self.glob, self.tables, {"blocksize": 50000},
             sum(max(1, size // 50000) for size in sizes)),
            ("blocksize=None: one per file", self.glob, self.tables, {"blocksize": None}, 3),
            ("the default: Dask's blocks", self.glob, self.tables, {}, 3),
            ("headless files and names=", os.path.join(self.dir, "bare", "*.csv"), self.bare,
             {"partitions": 4, "names": names}, 4),
        ]
        for label, given, paths, sizing, partitions in cases:
            with self.subTest(label):
                options = {key: value for key, value in sizing.items()
                           if key not in ("partitions", "blocksize")}
                frame = vorlane.dask.read_csv(given, sizing.get("partitions"), **options,
                                              **({"blocksize": sizing["blocksize"]}
                                                 if "blocksize" in sizing else {}))
                self.assertEqual(frame.npartitions, partitions)
                if "partitions" not in sizing:
                    self.assertEqual(dask.dataframe.read_csv(
                        given, **options, **({"blocksize": sizing["blocksize"]}
                                             if "blocksize" in sizing else {})).npartitions,
                        partitions)
                pandas.testing.assert_frame_equal(frame.compute().reset_index(drop=True),
                                                  self.expected(paths, **options))
        with self.subTest("Dask's own reader on the glob"):
            theirs = dask.dataframe.read_csv(self.glob).compute().reset_index(drop=True)
            ours = vorlane.dask.read_csv(self.glob, 5).compute().reset_index(drop=True)
            pandas.testing.assert_frame_equal(ours, theirs)

    def test_include_path_column_as_dask_s_own_reader(self):
        for include in (True, "source"):
            with self.subTest(include=include):
                ours = vorlane.dask.read_csv(self.glob, 4, include_path_column=include)
                theirs = dask.dataframe.read_csv(self.glob, include_path_column=include)
                column = "path" if include is True else include
                self.assertEqual(ours._meta[column].dtype, theirs._meta[column].dtype)
                got = ours.compute().reset_index(drop=True)
                pandas.testing.assert_frame_equal(got, theirs.compute().reset_index(drop=True))
                counts = got[column].value_counts()
                self.assertEqual([counts[path] for path in self.tables], [3000, 10, 8000])
                # Selecting the column alone reads it still.
                self.assertEqual(list(ours[column].compute()), list(got[column]))

    def test_the_path_column_through_its_converter_and_empty_files_left_out(self):
        empty = self.write("many/part-1a.csv", b"")
        try:
            converters = {"path": os.path.basename}
            ours = vorlane.dask.read_csv(self.glob, 4, include_path_column=True,
                                         converters=converters)
            theirs = dask.dataframe.read_csv(self.glob, include_path_column=True,
                                             converters=converters)
            self.assertEqual(list(ours._meta.path.cat.categories),
                             [os.path.basename(path) for path in self.tables])
            self.assertEqual(ours._meta.path.dtype, theirs._meta.path.dtype)
            pandas.testing.assert_frame_equal(ours.compute().reset_index(drop=True),
                                              theirs.compute().reset_index(drop=True))
            # An empty file among the others is left out, as Dask leaves it.
            expected = pandas.concat([pandas.read_csv(path) for path in self.tables],
                                     ignore_index=True)
            for sizing in ({"partitions": 5}, {"blocksize": 30000}, {"blocksize": None}):
                with self.subTest(**sizing):
                    got = vorlane.dask.read_csv(self.glob, sizing.get("partitions"),
                                                **{k: v for k, v in sizing.items()
                                                   if k == "blocksize"}).compute()
                    pandas.testing.assert_frame_equal(got.reset_index(drop=True), expected)
        finally:
            os.unlink(empty)

    def test_read_text_of_a_glob_equals_dask_s_own(self):
        pattern = os.path.join(self.dir, "many", "*.csv")
        theirs = dask.bag.read_text(pattern, linedelimiter="\n").compute()
        for sizing in ({"partitions": 5}, {"blocksize": "32 KiB"}, {}):
            with self.subTest(**sizing):
                bag = vorlane.dask.read_text(pattern, sizing.get("partitions"),
                                             blocksize=sizing.get("blocksize"))
                self.assertEqual(bag.compute(), theirs)
                if not sizing:
                    self.assertEqual(bag.npartitions, 3)  # one per file, as Dask's

    def test_what_cannot_be_read_together_fails_saying_why(self):
        other = self.write("other.csv", b"a,b\n1,2\n")
        narrow = self.write("narrow.csv", b"1,2\n3,4\n")
        cases = [
            (lambda: vorlane.dask.read_csv(self.glob, 2, blocksize="1 MiB"), ValueError,
             "not both"),
            (lambda: vorlane.dask.read_csv(self.glob, blocksize=0), ValueError, "blocksize"),
            (lambda: vorlane.dask.read_csv(os.path.join(self.dir, "none-*.csv"), 2),
             FileNotFoundError, "no file matches"),
            (lambda: vorlane.dask.read_text([], 2), ValueError, "no paths"),
            (lambda: vorlane.dask.read_csv([self.tables[0], other], 2), ValueError,
             "other.csv"),
            # Without a header, a file's first row still gives its columns.
            (lambda: vorlane.dask.read_csv([self.bare[0], narrow], 2, header=None), ValueError,
             "narrow.csv"),
            (lambda: vorlane.dask.read_csv(self.glob, 2, include_path_column="name"),
             ValueError, "already have a column"),
        ]
        for call, error, text in cases:
            with self.subTest(text), self.assertRaisesRegex(error, text):
                call()


class CompressedFiles(Cluster):
    """gzip, BGZF and zstd files read in real partitions: each worker
    decodes only its own, and the rows and lines are those of the
    decoded file."""

    WRITERS = {
        "gz": "gzip -c {in} > {out}",
        "bgz": "bgzip -c {in} > {out}",
        "zst": "pzstd -q -1 -p 2 -c {in} > {out}",
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.big = cls.write("big.csv", (HEADER + table_rows(120000)).encode())
        cls.long = cls.write("long.csv", (HEADER + table_rows(350000)).encode())

    def compress(self, source, suffix):
        out = "%s.%s" % (source, suffix)
        command = self.WRITERS[suffix].replace("{in}", "'%s'" % source).replace("{out}", "'%s'" % out)
        subprocess.run(command, shell=True, check=True)
        return out

    def test_read_text_and_read_csv_in_partitions(self):
        with open(self.big, "rb") as f:
            lines = f.read().decode().splitlines(keepends=True)
        want = pandas.read_csv(self.big)
        for suffix in self.WRITERS:
            path = self.compress(self.big, suffix)
            with self.subTest(format=suffix):
                bag = vorlane.dask.read_text(path, 4)
                self.assertEqual(bag.npartitions, 4)
                self.assertEqual(bag.compute(), lines)
                # pandas takes bytes pieces with the C parser and UTF-8, and
                # a text stream with another encoding.
                for options in ({}, {"encoding": "latin-1"}):
                    frame = vorlane.dask.read_csv(path, 3, **options)
                    self.assertEqual(frame.npartitions, 3)
                    pandas.testing.assert_frame_equal(
                        frame.compute().reset_index(drop=True),
                        want if not options else pandas.read_csv(self.big, **options))

    def test_a_count_never_holds_a_partition_whole(self):
        # The lines go to count as they are decoded, in a few pieces of
        # 256 KiB: a partition as a list of lines would be several times
        # its own size.
        path = self.long
        size = os.path.getsize(path)
        for suffix in [""] + list(self.WRITERS):
            name = self.compress(path, suffix) if suffix else path
            with self.subTest(format=suffix or "plain"):
                bag = vorlane.dask.read_text(name, 1)
                tracemalloc.start()
                try:
                    count = bag.count().compute(scheduler="sync")
                    peak = tracemalloc.get_traced_memory()[1]
                finally:
                    tracemalloc.stop()
                self.assertEqual(count, 350001)
                self.assertLess(peak, size // 2)

    def test_a_csv_partition_never_held_whole(self):
        # pandas' C parser takes the header line, then the decoded pieces,
        # as they come: what Python holds at once is the decoder's few
        # buffers and the one column parsed, not the partition (with its
        # header in front, a second copy of it).
        size = os.path.getsize(self.long)
        want = pandas.read_csv(self.long, usecols=["flag"])["flag"].sum()
        for suffix in self.WRITERS:
            with self.subTest(format=suffix):
                column = vorlane.dask.read_csv(self.compress(self.long, suffix), 1)["flag"]
                tracemalloc.start()
                try:
                    got = column.sum().compute(scheduler="sync")
                    peak = tracemalloc.get_traced_memory()[1]
                finally:
                    tracemalloc.stop()
                self.assertEqual(got, want)
                self.assertLess(peak, size // 2)

    def test_damage_found_while_reading_fails_that_csv_partition(self):
        # Damage after the last split point, which planning does not decode:
        # reading the last partition finds it, whatever reads the decoded
        # pieces, and so does every partition whose last unit it lies in.
        def flip(path):
            # A later change of the file itself, its identity kept, as a
            # disk's would: the plan and the index still apply.
            info = os.stat(path)
            at = (vorlane.plan_partition_ranges(path, 4)[3].resume_at + info.st_size) // 2
            with open(path, "r+b") as f:
                f.seek(at)
                byte = f.read(1)
                f.seek(at)
                f.write(bytes([byte[0] ^ 0xFF]))
            os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))

        # A file cut short fails while planning (BGZF's block headers, gzip's
        # index and zstd's frame headers are read whole), so only changed
        # bytes reach the workers.
        # A partition that ends inside a unit (BGZF block, zstd frame, the
        # span of a gzip member up to the index's next checkpoint) checks
        # that unit whole, so the partitions whose end lies in the damaged
        # unit fail too, however far before the damage they end: none for
        # BGZF (the damage lies blocks past the last split point), the one
        # before for pzstd's two frames (the second holds the last split
        # point, the first the other two), and all three for gzip (one
        # member of 3.5 MB, less than the index's spacing: every partition
        # ends in it). The others are read as they are.
        cases = [("bgz", "checksum mismatch in the gzip member ending at compressed offset", 0),
                 ("gz", "checksum mismatch in the gzip member ending at compressed offset", 3),
                 ("zst", "corrupt zstd data at compressed offset", 1)]
        for suffix, text, failing in cases:
            for options in ({}, {"encoding": "latin-1"}):
                want = pandas.read_csv(self.big, **options)
                with self.subTest(format=suffix, **options):
                    path = self.compress(self.big, suffix)
                    frame = vorlane.dask.read_csv(path, 4, **options)
                    flip(path)
                    parts = frame.to_delayed()
                    with self.assertRaisesRegex(vorlane.VorlaneError, text) as caught:
                        parts[3].compute()
                    self.assertIn(repr(path), str(caught.exception))
                    for part in parts[3 - failing:3]:
                        with self.assertRaisesRegex(vorlane.VorlaneError, text):
                            part.compute()
                    if failing < 3:
                        first = pandas.concat([part.compute() for part in parts[:3 - failing]])
                        pandas.testing.assert_frame_equal(
                            first.reset_index(drop=True), want.iloc[:len(first)])

    def test_a_damaged_partition_fails_alone(self):
        path = self.compress(self.big, "bgz")
        ranges = vorlane.plan_partition_ranges(path, 4)
        with open(path, "r+b") as f:
            # Inside partition 1, far from every split point: planning again
            # does not decode it, reading partition 1 does.
            f.seek((ranges[1].resume_at + ranges[2].resume_at) // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0xFF]))
        bag = vorlane.dask.read_text(path, 4)
        results = []
        for part in bag.to_delayed():
            try:
                results.append(len(part.compute()))
            except vorlane.VorlaneError as e:
                results.append(str(e))
        self.assertIn("compressed offset", results[1])
        self.assertTrue(all(isinstance(r, int) and r > 0 for i, r in enumerate(results) if i != 1))


class ChangedFile(Cluster):
    def test_a_file_changed_after_planning_fails_naming_it(self):
        # Same name, other content: the records of the old plan would be cut
        # anywhere in the new file, so the workers refuse to read it.
        original = HEADER.encode() + table_rows(3000).encode()
        shifted = b"x" + original[:-1]  # same size, every record moved by one

        def rewrite(path):
            info = os.stat(path)
            with open(path, "r+b") as f:
                f.write(shifted)
            os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns + 10 ** 9))

        def replace(path):
            # A new inode of the same size and modification time.
            info = os.stat(path)
            with open(path + ".new", "wb") as f:
                f.write(shifted)
            os.utime(path + ".new", ns=(info.st_atime_ns, info.st_mtime_ns))
            os.replace(path + ".new", path)

        def append(path):
            with open(path, "ab") as f:
                f.write(b"3000,k0,n0,1.0,true\n")

        for read in (vorlane.dask.read_text, vorlane.dask.read_csv):
            for change in (rewrite, replace, append):
                with self.subTest(read=read.__name__, change=change.__name__):
                    path = self.write("changing.csv", original)
                    collection = read(path, 4)
                    change(path)
                    with self.assertRaisesRegex(ValueError, "changed since it was planned") \
                            as caught:
                        collection.compute()
                    self.assertIn(repr(path), str(caught.exception))


if __name__ == "__main__":
    unittest.main()
