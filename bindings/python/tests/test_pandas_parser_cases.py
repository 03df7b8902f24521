"""vorlane.dask.read_csv over the CSV texts of pandas' own parser tests,
compared with pandas.read_csv of the whole file.

The texts come from the test files pandas installs
(pandas/tests/io/parser/**/*.py under the installed pandas), read with the
ast module, never imported. A string constant is taken for a CSV text when
  - it is a str, or bytes that decode as UTF-8 (written to the file as the
    bytes they are),
  - it is not a docstring nor a piece of an f-string,
  - it holds a line end (\\n or \\r) and at least two lines that are not
    blank, and
  - it holds a comma, a tab or a semicolon.
Texts are taken once each (the first place they occur), in the order of
the files' paths and of their place in the file. A case's id is
"<path under the parser folder>:<line>:<first 8 hex digits of the text's
SHA-1>", so that it stays the same from run to run.

Each text is read with pandas.read_csv(path) (default options) and with
vorlane.dask.read_csv(path, k).compute() for k = 1, 2, 3 and 7 under Dask's
synchronous scheduler. Where pandas gives a frame, ours must give the same
frame (values, dtypes, column names, index) or raise; where pandas raises,
ours must raise too. A silently different frame fails the test, unless its
case is listed in KNOWN_DIFFERENCES with the reason; a listed case that
reads right now, or that no longer exists, fails the test too.

    python3 -B tests/test_pandas_parser_cases.py -v
    python3 -B tests/test_pandas_parser_cases.py --measure-dask -v

--measure-dask also reads each text with dask.dataframe.read_csv at the
block sizes that give the same numbers of partitions, and reports how many
of those reads differ silently, for comparison; that is not part of the
test's verdict.
"""

import ast
import collections
import hashlib
import math
import os
import sys
import tempfile
import unittest
import warnings

BINDING_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BINDING_DIR)

import dask  # noqa: E402
import dask.dataframe  # noqa: E402
import pandas  # noqa: E402
import pandas.testing  # noqa: E402

import vorlane.dask  # noqa: E402

# Cases whose frames differ for a reason we accept: {case id: why}.
KNOWN_DIFFERENCES = {}

PARTITIONS = (1, 2, 3, 7)

MEASURE_FLAG = "--measure-dask"
MEASURE_DASK = MEASURE_FLAG in sys.argv

Case = collections.namedtuple("Case", "id data")


def parser_tests_dir():
    return os.path.join(os.path.dirname(os.path.abspath(pandas.__file__)),
                        "tests", "io", "parser")


def _not_csv_nodes(tree):
    """The string constants that are no data: docstrings, and the literal
    pieces of f-strings (a piece of a text, not the text)."""
    skipped = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            first = node.body[0] if node.body else None
            if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant):
                skipped.add(id(first.value))
        elif isinstance(node, ast.JoinedStr):
            skipped.update(id(value) for value in node.values)
    return skipped


def csv_bytes(value):
    """The file's bytes for a string constant that looks like CSV (see
    the module's docstring), else None."""
    if isinstance(value, bytes):
        try:
            text = value.decode("utf-8")
        except UnicodeDecodeError:
            return None
        data = value
    elif isinstance(value, str):
        text = value
        data = value.encode("utf-8")
    else:
        return None
    if "\n" not in text and "\r" not in text:
        return None
    if not any(separator in text for separator in (",", "\t", ";")):
        return None
    if sum(1 for line in text.splitlines() if line.strip()) < 2:
        return None
    return data


def extract_cases(root):
    """The CSV texts of the .py files under root, each once, in a stable
    order."""
    paths = sorted(os.path.relpath(os.path.join(folder, name), root)
                   for folder, _, names in os.walk(root)
                   for name in names if name.endswith(".py"))
    cases = []
    seen = set()
    for relative in paths:
        with open(os.path.join(root, relative), "rb") as source:
            tree = ast.parse(source.read(), relative)
        skipped = _not_csv_nodes(tree)
        constants = sorted((node for node in ast.walk(tree)
                            if isinstance(node, ast.Constant) and id(node) not in skipped),
                           key=lambda node: (node.lineno, node.col_offset))
        for node in constants:
            data = csv_bytes(node.value)
            if data is None or data in seen:
                continue
            seen.add(data)
            digest = hashlib.sha1(data).hexdigest()[:8]
            cases.append(Case("%s:%d:%s" % (relative.replace(os.sep, "/"), node.lineno, digest),
                              data))
    return cases


def _labels(index):
    """An index's labels as (type name, repr): Index.equals takes 1, 1.0
    and True for one another, and "1" for a label is not 1."""
    return [(type(label).__name__, repr(label)) for label in index]


def _first_line(text, width=200):
    line = str(text).strip().splitlines()[0] if str(text).strip() else ""
    return line if len(line) <= width else line[:width] + " ..."


def frame_difference(expected, got):
    """How got differs from pandas' frame, in one line, or None when they
    are the same in column names, dtypes, values and index."""
    if _labels(expected.columns) != _labels(got.columns):
        return "columns %r, pandas has %r" % (list(got.columns), list(expected.columns))
    if len(got) != len(expected):
        return "%d rows, pandas has %d" % (len(got), len(expected))
    if isinstance(expected.index, pandas.RangeIndex):
        # Each partition numbers its rows from 0, as Dask's own reader does;
        # anything else in our index is a difference, not a numbering.
        positions = list(got.index)
        if not pandas.api.types.is_integer_dtype(got.index.dtype) or not all(
                label == 0 or (i > 0 and label == positions[i - 1] + 1)
                for i, label in enumerate(positions)):
            return "index %s is not the partitions' rows numbered from 0" % (
                _first_line(repr(positions[:10])),)
        got = got.reset_index(drop=True)
    elif _labels(expected.index) != _labels(got.index) or \
            list(expected.index.names) != list(got.index.names):
        return "index %s (names %r), pandas has %s (names %r)" % (
            _first_line(repr(list(got.index[:10]))), list(got.index.names),
            _first_line(repr(list(expected.index[:10]))), list(expected.index.names))
    for column in range(expected.shape[1]):
        want, have = expected.dtypes.iloc[column], got.dtypes.iloc[column]
        if want != have:
            return "column %r is %s, pandas has %s" % (expected.columns[column], have, want)
        if want == object:
            # Compared by type too: an object column holds what each
            # partition's parser made of its text, and 1 == 1.0 == True.
            want_cells = _labels(expected.iloc[:, column])
            have_cells = _labels(got.iloc[:, column])
            if want_cells != have_cells:
                row = next(i for i, (a, b) in enumerate(zip(want_cells, have_cells)) if a != b)
                return "column %r row %d: %s %s, pandas has %s %s" % (
                    expected.columns[column], row, have_cells[row][0], have_cells[row][1],
                    want_cells[row][0], want_cells[row][1])
    try:
        # Exact: a float parsed otherwise is a different value.
        pandas.testing.assert_frame_equal(expected, got, check_exact=True,
                                          check_index_type="equiv", check_column_type="equiv")
    except AssertionError as error:
        return "pandas' frame (left) and ours (right): " + " ".join(str(error).split())[:300]
    return None


def quietly(read):
    """read() without the parsers' warnings (mixed types, bad lines)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return read()


Read = collections.namedtuple("Read", "case partitions outcome detail")
# outcome: "equal", "error" (pandas gave a frame, ours raised), "both raised",
# "different" (a frame that is not pandas', or one where pandas raised).


def compare_reads(case, path, reader):
    """reader(path, k) -> a frame (computed) for each k in PARTITIONS,
    against pandas.read_csv(path)."""
    try:
        expected = quietly(lambda: pandas.read_csv(path))
        expected_error = None
    except Exception as error:  # noqa: BLE001 - any error of pandas is the expectation
        expected, expected_error = None, error
    reads = []
    for partitions in PARTITIONS:
        try:
            with dask.config.set(scheduler="sync"):
                got = quietly(lambda: reader(path, partitions))
        except Exception as error:  # noqa: BLE001 - an error is an allowed answer
            outcome = "error" if expected_error is None else "both raised"
            reads.append(Read(case, partitions, outcome, "%s: %s" % (
                type(error).__name__, _first_line(error))))
            continue
        if expected_error is not None:
            reads.append(Read(case, partitions, "different", "a frame of shape %s; pandas "
                              "raised %s: %s" % (got.shape, type(expected_error).__name__,
                                                 _first_line(expected_error))))
            continue
        difference = frame_difference(expected, got)
        reads.append(Read(case, partitions, "equal" if difference is None else "different",
                          difference))
    return reads


def vorlane_reader(path, partitions):
    return vorlane.dask.read_csv(path, partitions).compute()


def dask_reader(path, partitions):
    # The block size that cuts the file into about `partitions` blocks.
    size = os.path.getsize(path)
    blocksize = max(1, math.ceil(size / partitions))
    return dask.dataframe.read_csv(path, blocksize=blocksize).compute()


def run_cases(cases, folder, reader):
    reads = []
    for number, case in enumerate(cases):
        path = os.path.join(folder, "case%04d.csv" % number)
        with open(path, "wb") as file:
            file.write(case.data)
        reads.extend(compare_reads(case, path, reader))
    return reads


def tally(reads):
    counts = collections.Counter(read.outcome for read in reads)
    return ("%d reads: %d silently different frames, %d errors where pandas gives a frame, "
            "%d errors where pandas raises too, %d equal frames"
            % (len(reads), counts["different"], counts["error"], counts["both raised"],
               counts["equal"]))


def different_cases(reads):
    """{case id: its silently different reads}, in case order."""
    cases = {}
    for read in reads:
        if read.outcome == "different":
            cases.setdefault(read.case.id, []).append(read)
    return cases


def describe(differing, limit=None):
    lines = []
    for case_id, reads in list(differing.items())[:limit]:
        lines.append("    %s" % case_id)
        for read in reads:
            lines.append("      k=%d: %s" % (read.partitions, read.detail))
    return lines


class PandasParserCasesTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.cases = extract_cases(parser_tests_dir())
        cls.folder = tempfile.TemporaryDirectory()
        # Where the reader would keep a compressed file's index: not in
        # the home folder.
        os.environ["XDG_CACHE_HOME"] = cls.folder.name
        cls.reads = run_cases(cls.cases, cls.folder.name, vorlane_reader)
        cls.differing = different_cases(cls.reads)
        ids = {case.id for case in cls.cases}
        cls.stale = [case_id for case_id in KNOWN_DIFFERENCES
                     if case_id in ids and case_id not in cls.differing]
        cls.missing = [case_id for case_id in KNOWN_DIFFERENCES if case_id not in ids]
        out = ["", "pandas' parser test texts: %d cases from %s" % (len(cls.cases),
                                                                    parser_tests_dir()),
               "  vorlane.dask.read_csv, k in %s: %s" % (PARTITIONS, tally(cls.reads))]
        errors = collections.Counter(read.detail.split(":")[0] for read in cls.reads
                                     if read.outcome == "error")
        if errors:
            out.append("  errors where pandas gives a frame, by type: %s" % ", ".join(
                "%s %d" % item for item in errors.most_common()))
        unexpected = {case_id: reads for case_id, reads in cls.differing.items()
                      if case_id not in KNOWN_DIFFERENCES}
        known = {case_id: reads for case_id, reads in cls.differing.items()
                 if case_id in KNOWN_DIFFERENCES}
        if unexpected:
            out.append("  %d cases with silently different frames:" % len(unexpected))
            out.extend(describe(unexpected))
        if known:
            out.append("  %d cases listed in KNOWN_DIFFERENCES, still different:" % len(known))
            out.extend(describe(known))
        if MEASURE_DASK:
            dask_reads = run_cases(cls.cases, cls.folder.name, dask_reader)
            dask_differing = different_cases(dask_reads)
            out.append("  for comparison, dask.dataframe.read_csv at the block sizes of "
                       "those partitions: %s" % tally(dask_reads))
            out.append("  %d cases with silently different frames from Dask's reader:"
                       % len(dask_differing))
            out.extend(describe(dask_differing))
        sys.stderr.write("\n".join(out) + "\n")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_cases_are_compared(self):
        # Without texts, or with every read failing, the other tests would
        # pass for nothing.
        self.assertTrue(self.cases, "no CSV texts found under %s" % parser_tests_dir())
        self.assertIn("equal", {read.outcome for read in self.reads},
                      "no read of ours gives pandas' frame")

    def test_no_silently_different_frames(self):
        unexpected = [case_id for case_id in self.differing if case_id not in KNOWN_DIFFERENCES]
        if unexpected:
            self.fail("%d cases read into frames other than pandas' (see above):\n  %s"
                      % (len(unexpected), "\n  ".join(unexpected)))

    def test_known_differences_are_current(self):
        if self.stale:
            self.fail("KNOWN_DIFFERENCES lists cases that now read right:\n  "
                      + "\n  ".join(self.stale))
        if self.missing:
            self.fail("KNOWN_DIFFERENCES lists cases that no longer exist:\n  "
                      + "\n  ".join(self.missing))


if __name__ == "__main__":
    if MEASURE_DASK:
        sys.argv.remove(MEASURE_FLAG)
    unittest.main()
