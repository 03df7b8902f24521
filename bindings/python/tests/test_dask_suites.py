"""Dask's own tests of its CSV and text readers, run with vorlane.dask's
readers in the place of Dask's.

The two test files Dask installs (dask/dataframe/io/tests/test_csv.py and
dask/bag/tests/test_text.py, found under the installed dask package) are
run twice by pytest, each time in a fresh interpreter: once as they are,
and once with dask.dataframe.read_csv (and read_table, where vorlane.dask
has one) and dask.bag.read_text replaced by vorlane.dask's before the test
modules are imported. Every test that passes with Dask's readers must pass
with ours, save those listed in KNOWN_DIFFERENCES with the reason; a listed
test that passes now, or that no longer exists, fails too, so that the list
stays true.

    python3 -B tests/test_dask_suites.py -v

The library comes from VORLANE_LIBRARY (set by CTest). The runs write only
into temporary folders: Dask's tests make their files in the current
folder, bytecode is not written and pytest's cache is off, so nothing lands
next to the installed test files.
"""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

BINDING_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BINDING_DIR)

# Dask's tests that do not pass with our readers for a reason we accept:
# {pytest node id: why}. Node ids are relative to the folder that holds the
# dask package, e.g. "dask/bag/tests/test_text.py::test_read_text[...]"; an
# id without its parameters stands for all of them.
CSV = "dask/dataframe/io/tests/test_csv.py::"
TEXT = "dask/bag/tests/test_text.py::"
_SKIPROWS = ("skiprows is refused: it counts rows from the start of the file, which a "
             "partition does not know; Dask's reader applies it to its first block only")
_FORMATS = ("bzip2, xz and zip files are refused by name: the library decodes gzip, BGZF and "
            "zstd, in real partitions; Dask reads the others whole")
KNOWN_DIFFERENCES = {
    CSV + "test_skiprows": _SKIPROWS,
    CSV + "test_skiprows_as_list": _SKIPROWS,
    CSV + "test_read_csv_skiprows_range": _SKIPROWS,
    CSV + "test_read_csv_large_skiprows": _SKIPROWS,
    CSV + "test_read_csv_skiprows_only_in_first_partition": _SKIPROWS,
    CSV + "test_read_csv_has_deterministic_name": _SKIPROWS + " (the test passes skiprows=1)",
    CSV + "test_robust_column_mismatch": _SKIPROWS + " (the test passes skiprows=1)",
    CSV + "test_error_if_sample_is_too_small": _SKIPROWS + " (its second half; the first, a "
                                                          "sample ending in the header, fails "
                                                          "as Dask's does)",
    CSV + "test_skipfooter": "skipfooter is refused: it counts rows from the end of the file, "
                             "which a partition does not know",
    CSV + "test_read_csv_sep": "a separator of several characters is a regular expression to "
                               "pandas, whose field ends no byte-wise planner can find: refused",
    # pytest writes the parameter's line ends and backslash escaped.
    CSV + r"test_read_csv[read_table-read_table-name   amount\nAlice    100\nBob     -200\n"
          r"Charlie  300\nDennis   400\nEdith   -500\nFrank    600\nAlice    200\n"
          r"Frank   -200\nBob      600\nAlice    400\nFrank    200\nAlice    300\n"
          r"Edith    600-\\s+]":
        "sep='\\s+' is a regular expression: refused, as above",
    CSV + "test_skipinitialspace": "skipinitialspace is refused: a quote after the spaces opens "
                                   "a quoted field the planner does not see",
    CSV + "test_encoding_gh601[utf-16-be]": "the planner finds record ends by single bytes; a "
                                           "separator of two bytes is refused",
    CSV + "test_read_csv_compression[bz2-10]": _FORMATS,
    CSV + "test_read_csv_compression[bz2-None]": _FORMATS,
    CSV + "test_read_csv_compression[xz-10]": _FORMATS,
    CSV + "test_read_csv_compression[xz-None]": _FORMATS,
    CSV + "test_read_csv_compression[zip-10]": _FORMATS,
    CSV + "test_read_csv_compression[zip-None]": _FORMATS,
    TEXT + "test_read_text[bz2-None-ascii-False]": _FORMATS,
    TEXT + "test_read_text[bz2-None-ascii-True]": _FORMATS,
    TEXT + "test_read_text[bz2-None-utf-8-False]": _FORMATS,
    TEXT + "test_read_text[bz2-None-utf-8-True]": _FORMATS,
    TEXT + "test_read_text[xz-None-ascii-False]": _FORMATS,
    TEXT + "test_read_text[xz-None-ascii-True]": _FORMATS,
    TEXT + "test_read_text[xz-None-utf-8-False]": _FORMATS,
    TEXT + "test_read_text[xz-None-utf-8-True]": _FORMATS,
    TEXT + "test_read_text[zip-None-ascii-False]": _FORMATS,
    TEXT + "test_read_text[zip-None-ascii-True]": _FORMATS,
    TEXT + "test_read_text[zip-None-utf-8-False]": _FORMATS,
    TEXT + "test_read_text[zip-None-utf-8-True]": _FORMATS,
    CSV + "test_read_csv_compression[gzip-10]": "Dask warns that it reads a gzip file whole; "
                                                "ours are read in real partitions, so nothing "
                                                "is warned of",
    CSV + "test_compression_multiple_files": "as above: no warning, the gzip files are read in "
                                             "partitions",
    CSV + "test_auto_blocksize_csv": "checks that Dask's internal read_bytes is called with "
                                     "its block size; ours plans without it (the count of "
                                     "partitions is Dask's)",
    CSV + "test_csv_parse_fail": "expects the error of a sample cut inside a quoted field; "
                                 "ours ends its sample where a record ends, so there is none",
    CSV + "test_different_columns_are_allowed": "files with other columns than the first are "
                                                "refused, naming both, rather than computed "
                                                "into a frame whose columns are not its "
                                                "metadata's",
    CSV + "test_index_col": "expects index_col to be refused; ours reads it exactly, as pandas "
                            "does",
    CSV + "test_late_dtypes": "expects Dask's error text; ours fails the same partitions, naming "
                              "the file, the byte and the dtype= that reads them alike",
}

# Dask's test files, relative to the installed dask package.
SUITES = ("dataframe/io/tests/test_csv.py", "bag/tests/test_text.py")

# Both runs together take about 20 s; a run still going after this is hung.
RUN_TIMEOUT = 420

RUN_FLAG = "--run-suites"
PASSED = "passed"


def dask_package_dir():
    import dask
    return os.path.dirname(os.path.abspath(dask.__file__))


def install_vorlane_readers():
    """Puts vorlane.dask's readers where Dask's tests find Dask's: the
    modules the test files take them from, by attribute (dd.read_csv) or by
    `from ... import` at their import. Returns what was replaced."""
    import dask.bag
    import dask.bag.text
    import dask.dataframe
    import dask.dataframe.io
    import dask.dataframe.io.csv
    import vorlane.dask

    csv_modules = (dask.dataframe, dask.dataframe.io, dask.dataframe.io.csv)
    replaced = []
    for module in csv_modules:
        module.read_csv = vorlane.dask.read_csv
    replaced.append("read_csv")
    read_table = getattr(vorlane.dask, "read_table", None)
    if read_table is not None:
        for module in csv_modules:
            module.read_table = read_table
        replaced.append("read_table")
    for module in (dask.bag, dask.bag.text):
        module.read_text = vorlane.dask.read_text
    replaced.append("read_text")
    return replaced


def _failure_lines(report, limit=3, width=300):
    """The first lines of a failure: the exception and its message as
    pytest's crash summary has it, and where it was raised."""
    crash = getattr(report.longrepr, "reprcrash", None)
    if crash is not None:
        lines = crash.message.splitlines()[:limit]
        lines.append("at %s:%d" % (crash.path, crash.lineno))
    else:
        lines = str(report.longrepr).strip().splitlines()[-limit:]
    return [line if len(line) <= width else line[:width] + " ..." for line in lines]


class OutcomeRecorder:
    """A pytest plugin that installs the readers before the test modules
    are collected (so imported) and writes each test's outcome as one JSON
    line as soon as it is known, so that a run that hangs or crashes still
    tells which tests ran and which one it was in."""

    def __init__(self, readers, stream):
        self.readers = readers
        self.stream = stream
        self.reports = {}

    def write(self, **record):
        self.stream.write(json.dumps(record) + "\n")
        self.stream.flush()

    def pytest_configure(self, config):
        if self.readers == "vorlane":
            import vorlane
            replaced = install_vorlane_readers()
            self.write(replaced=replaced, package=os.path.abspath(vorlane.__file__))
        else:
            self.write(replaced=[])

    def pytest_collectreport(self, report):
        if report.failed:
            self.write(node=report.nodeid, outcome="error",
                       detail=["collecting it failed"] + _failure_lines(report))

    def pytest_runtest_logstart(self, nodeid, location):
        self.write(started=nodeid)

    def pytest_runtest_logreport(self, report):
        self.reports.setdefault(report.nodeid, []).append(report)
        if report.when == "teardown":
            outcome, detail = self.outcome(self.reports.pop(report.nodeid))
            self.write(node=report.nodeid, outcome=outcome, detail=detail)

    @staticmethod
    def outcome(reports):
        """One test's outcome from its setup, call and teardown reports."""
        for report in reports:
            if report.failed:
                if report.when == "call":
                    return "failed", _failure_lines(report)
                return "error", ["in its %s:" % report.when] + _failure_lines(report)
        for report in reports:
            if report.skipped:
                if hasattr(report, "wasxfail"):
                    return "xfailed", [report.wasxfail]
                # A skip's longrepr is (path, line, reason).
                reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else ""
                return "skipped", [str(reason)]
            if report.when == "call" and hasattr(report, "wasxfail"):
                return "xpassed", []
        return PASSED, []


def run_in_child(readers, outcome_path):
    """The child's side: runs pytest over Dask's files in this interpreter
    (started in a temporary folder) and returns its exit code."""
    import pytest

    package = dask_package_dir()
    # An ini file of our own: none is looked for near the installed files,
    # and the marks of Dask's own configuration (not installed) are known.
    with open("pytest.ini", "w") as ini:
        ini.write("[pytest]\nmarkers =\n    slow: long tests\n    network: needs a network\n")
    arguments = ["-c", os.path.abspath("pytest.ini"),
                 # Node ids then start at the dask package: dask/bag/...
                 "--rootdir", os.path.dirname(package),
                 "-p", "no:cacheprovider", "-q", "--tb=short"]
    arguments += [os.path.join(package, suite) for suite in SUITES]
    with open(outcome_path, "w") as stream:
        return int(pytest.main(arguments, plugins=[OutcomeRecorder(readers, stream)]))


class SuiteRun:
    """One run of Dask's files in a child interpreter, in its own temporary
    folder (Dask's tests write their files into the current folder)."""

    def __init__(self, readers, folder):
        self.readers = readers
        self.folder = os.path.join(folder, readers)
        os.mkdir(self.folder)
        self.outcome_path = os.path.join(self.folder, "outcomes.jsonl")
        self.log_path = os.path.join(self.folder, "pytest.log")
        # The index of a compressed file is cached under XDG_CACHE_HOME:
        # here, not in the home folder.
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1",
                   XDG_CACHE_HOME=os.path.join(self.folder, "cache"))
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(
                [sys.executable, "-B", os.path.abspath(__file__), RUN_FLAG, readers,
                 self.outcome_path],
                cwd=self.folder, env=env, stdout=log, stderr=subprocess.STDOUT)

    def finish(self):
        """Waits for the run; sets returncode, outcomes {node: (outcome,
        detail lines)}, replaced, package and the test it was in when it
        stopped (None once every started test has its outcome)."""
        try:
            self.returncode = self.process.wait(RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            self.returncode = "timed out after %d s" % RUN_TIMEOUT
        self.outcomes = {}
        self.replaced = None
        self.package = None
        self.unfinished = None
        if os.path.exists(self.outcome_path):
            with open(self.outcome_path) as stream:
                for line in stream:
                    record = json.loads(line)
                    if "replaced" in record:
                        self.replaced = record["replaced"]
                        self.package = record.get("package")
                    elif "started" in record:
                        self.unfinished = record["started"]
                    else:
                        self.outcomes[record["node"]] = (record["outcome"], record["detail"])
                        if record["node"] == self.unfinished:
                            self.unfinished = None

    def complete(self):
        """Why the run did not finish as pytest runs that ran every test
        do, or None: exit code 0 (all passed) or 1 (some failed)."""
        if self.returncode in (0, 1) and self.unfinished is None:
            return None
        with open(self.log_path, errors="replace") as log:
            tail = log.read().strip().splitlines()[-15:]
        return "the run with %s's readers ended with %s%s; the end of its output:\n%s" % (
            self.readers, self.returncode,
            ", in %s" % self.unfinished if self.unfinished else "",
            textwrap.indent("\n".join(tail), "    "))

    def passed(self):
        return {node for node, (outcome, _) in self.outcomes.items() if outcome == PASSED}

    def count(self, outcome):
        return sum(1 for kind, _ in self.outcomes.values() if kind == outcome)


def listed(node, known):
    """The KNOWN_DIFFERENCES entry a test falls under: its own id, or its
    function's id without parameters, which stands for every one of them."""
    for key in (node, node.split("[", 1)[0]):
        if key in known:
            return key
    return None


def compare(dask_run, ours, known):
    """Sorts the tests out: what passes with Dask's readers but not with
    ours, unlisted (regressions) and listed (known); listed entries none of
    whose tests is such a difference now (stale); listed entries with no
    test (missing); tests only ours pass (gained)."""
    dask_passed = dask_run.passed()
    ours_passed = ours.passed()
    not_ours = sorted(dask_passed - ours_passed)
    existing = set(dask_run.outcomes) | set(ours.outcomes)
    differing = {listed(node, known) for node in not_ours} - {None}
    present = {listed(node, known) for node in existing} - {None}
    return {
        "regressions": [node for node in not_ours if listed(node, known) is None],
        "known": [node for node in not_ours if listed(node, known) is not None],
        "stale": sorted(key for key in known if key in present and key not in differing),
        "missing": sorted(key for key in known if key not in present),
        "gained": sorted(ours_passed - dask_passed),
    }


def describe(run, node):
    outcome, detail = run.outcomes.get(node, ("not run", []))
    lines = [line for line in detail if line]
    return "%s\n      %s: %s" % (node, outcome, "\n        ".join(lines) if lines else "-")


def summary(dask_run, ours, verdict):
    kinds = ("passed", "failed", "error", "skipped", "xfailed", "xpassed")
    out = ["Dask's test files with Dask's readers and with vorlane.dask's:"]
    for run in (dask_run, ours):
        out.append("  %-8s %4d tests: %s" % (
            run.readers, len(run.outcomes),
            ", ".join("%d %s" % (run.count(kind), kind) for kind in kinds)))
    if ours.replaced is not None and "read_table" not in ours.replaced:
        out.append("  vorlane.dask has no read_table: the runs use Dask's dd.read_table")
    sections = (("regressions", "pass with Dask's readers, not with ours"),
                ("known", "listed in KNOWN_DIFFERENCES"),
                ("stale", "listed in KNOWN_DIFFERENCES, but no longer a difference"),
                ("missing", "listed in KNOWN_DIFFERENCES, but no such test"),
                ("gained", "pass with ours, not with Dask's readers"))
    for key, title in sections:
        nodes = verdict[key]
        if not nodes:
            continue
        out.append("  %d %s:" % (len(nodes), title))
        for node in nodes:
            if key in ("regressions", "known"):
                out.append("    " + describe(ours, node))
                if key == "known":
                    out.append("      listed: %s"
                               % KNOWN_DIFFERENCES[listed(node, KNOWN_DIFFERENCES)])
            else:
                out.append("    " + node)
    return "\n".join(out)


class DaskSuitesTest(unittest.TestCase):
    """The comparison of the two runs; both run once, side by side."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        runs = [SuiteRun(readers, cls.folder.name) for readers in ("dask", "vorlane")]
        for run in runs:
            run.finish()
        cls.dask_run, cls.ours = runs
        cls.verdict = compare(cls.dask_run, cls.ours, KNOWN_DIFFERENCES)
        sys.stderr.write("\n" + summary(cls.dask_run, cls.ours, cls.verdict) + "\n")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_runs_are_whole(self):
        # A run that stopped early, or one in which nothing passes with
        # Dask's own readers, would make the comparison pass for nothing.
        for run in (self.dask_run, self.ours):
            problem = run.complete()
            self.assertIsNone(problem, problem)
        self.assertGreater(len(self.dask_run.passed()), 0, "no test passes with Dask's readers")
        self.assertEqual(self.ours.package, os.path.join(BINDING_DIR, "vorlane", "__init__.py"),
                         "the run with our readers imported another vorlane package")
        self.assertIn("read_csv", self.ours.replaced)
        self.assertIn("read_text", self.ours.replaced)

    def assertNone(self, key, what):
        nodes = self.verdict[key]
        if nodes:
            self.fail("%d %s (see the summary above):\n  %s" % (len(nodes), what,
                                                                "\n  ".join(nodes)))

    def test_what_passes_with_dask_passes_with_ours(self):
        self.assertNone("regressions", "of Dask's tests pass with its readers and not with ours")

    def test_known_differences_are_current(self):
        self.assertNone("stale", "tests in KNOWN_DIFFERENCES are no longer a difference")
        self.assertNone("missing", "tests in KNOWN_DIFFERENCES no longer exist")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == RUN_FLAG:
        sys.exit(run_in_child(sys.argv[2], sys.argv[3]))
    unittest.main()
