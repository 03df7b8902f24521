"""The command and the Python package ask the library the same questions
and get the same answers: the same file gives the same header row through
`vorlane chunk --header` (and so `run`) and through vorlane.dask.read_csv,
plain or compressed, and that row is where pandas takes its column names.

The command comes from VORLANE_CLI and the library from VORLANE_LIBRARY
(both set by CTest).
"""

import gzip
import io
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import dask  # noqa: E402
import pandas  # noqa: E402

import vorlane  # noqa: E402
import vorlane._dask_csv  # noqa: E402
import vorlane.dask  # noqa: E402

CLI = os.environ.get("VORLANE_CLI", "")

BODY = b"".join(b"%d,v%d\n" % (i, i) for i in range(400))

# name, bytes before the body, command options, pandas options
CASES = [
    ("a line of spaces first", b"   \nid,v\n", [], {}),
    ("blank lines and CRLF", b"\r\n \t\r\n\r\nid,v\r\n", [], {}),
    ("comment lines", b"# made by hand\n#\nid,v\n", ["--comment", "#"], {"comment": "#"}),
    ("a byte-order mark, then a blank line", b"\xef\xbb\xbf\nid,v\n", [], {}),
    ("a quoted line end in the header", b'"i\nd",v\n', [], {}),
    ("tabs cut fields: a tab line is a row", b"\t\nid\tv\n", ["--sep", "\t"], {"sep": "\t"}),
]


class SameHeader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        dask.config.set(scheduler="sync")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def command_header(self, path, options):
        def chunk(*more):
            proc = subprocess.run([CLI, "chunk", path, "--csv", "-n", "3", "--index", "2", *options,
                                   *more], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  check=False)
            self.assertEqual(proc.returncode, 0, proc.stderr.decode())
            return proc.stdout

        with_header, alone = chunk("--header"), chunk()
        self.assertTrue(with_header.endswith(alone))
        return with_header[:len(with_header) - len(alone)]

    def dask_header(self, path, options):
        frame = vorlane.dask.read_csv(path, 3, **options)
        readers = [task for layer in frame.dask.layers.values()
                   for task in [getattr(layer, "io_func", None)]
                   if isinstance(task, vorlane._dask_csv._CsvPart)]
        self.assertEqual(len(readers), 1)
        return readers[0].files[0].header

    def test_the_command_and_python_repeat_the_row_pandas_names_columns_from(self):
        for name, head, command_options, pandas_options in CASES:
            if "\t" in pandas_options.get("sep", ""):
                body = BODY.replace(b",", b"\t")
            else:
                body = BODY
            data = head + body
            plain = os.path.join(self.tmp.name, "plain.csv")
            packed = os.path.join(self.tmp.name, "packed.csv.gz")
            with open(plain, "wb") as f:
                f.write(data)
            with open(packed, "wb") as f:
                f.write(gzip.compress(data))
            expected = pandas.read_csv(plain, **pandas_options)
            for path in (plain, packed):
                with self.subTest(name, file=os.path.basename(path)):
                    ours = self.command_header(path, command_options)
                    # The command puts every line before the row first; the
                    # Dask reader only the row itself.
                    row = self.dask_header(path, pandas_options)
                    self.assertTrue(ours.endswith(row), (ours, row))
                    self.assertEqual(
                        list(pandas.read_csv(io.BytesIO(ours), **pandas_options).columns),
                        list(expected.columns))
                    self.assertEqual(
                        list(pandas.read_csv(io.BytesIO(row), **pandas_options).columns),
                        list(expected.columns))


class SameRefusal(unittest.TestCase):
    def test_the_parity_rule_on_a_compressed_file_is_refused_by_both(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "q.csv.gz")
            with open(path, "wb") as f:
                f.write(gzip.compress(b'a,b\n1,"x\ny"\n' * 100))
            proc = subprocess.run([CLI, "plan", path, "--csv-rfc4180", "-n", "4"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
            self.assertNotEqual(proc.returncode, 0)
            self.assertIn("is compressed", proc.stderr.decode())
            with self.assertRaisesRegex(ValueError, "is compressed: it is planned with csv=True"):
                vorlane.plan_partition_ranges(path, 4, csv="rfc4180")
            with vorlane.open(path) as f, \
                    self.assertRaisesRegex(ValueError, "is compressed: it is planned with csv=True"):
                f.partition(4, csv="rfc4180")
            # The reader's rule plans it in both.
            proc = subprocess.run([CLI, "plan", path, "--csv", "-n", "4", "--format", "tsv"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
            ends = [int(line.split(b"\t")[2]) for line in proc.stdout.splitlines()]
            self.assertEqual(ends, [end for _, end in vorlane.plan_partition_ranges(path, 4,
                                                                                      csv=True)])


if __name__ == "__main__":
    unittest.main()
