"""`vorlane plan` (and the plans `chunk` and `run` share): rows worked out by hand from
the planning rules, delimiters, the two CSV rules against Python's csv module and pandas,
and planning straight from the path."""

import csv
import io
import json
import os
import resource
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cli_support import (  # noqa: E402
    CLI, SANITIZED, LINES, CRLF, run, tsv, CliTest, csv_records, quoted_csv, reader_records,
    pandas_records, csv_table, traced_reads)


class PlanOutput(CliTest):
    CASES = [
        # name, content, options, expected (start, end) rows
        ("fixed", LINES, ["--fixed", "4"], [(0, 4), (4, 8), (8, 12), (12, 14)]),
        ("fixed with =", LINES, ["--fixed=4"], [(0, 4), (4, 8), (8, 12), (12, 14)]),
        ("fixed as -b", LINES, ["-b", "4"], [(0, 4), (4, 8), (8, 12), (12, 14)]),
        ("fixed K suffix", b"z" * 3000, ["--fixed", "1K"], [(0, 1024), (1024, 2048), (2048, 3000)]),
        ("fixed larger than file", LINES, ["--fixed", "18446744073709551615"], [(0, 14)]),
        ("target size", LINES, ["--target-size", "5"], [(0, 9), (9, 14)]),
        ("target size pattern", CRLF, ["--target-size", "1", "--delimiter", r"\r\n"],
         [(0, 4), (4, 8), (8, 10)]),
        ("target size pattern -t", CRLF, ["--target-size", "1", "-t", r"\r\n"],
         [(0, 4), (4, 8), (8, 10)]),
        ("partitions", LINES, ["--partitions", "3"], [(0, 5), (5, 9), (9, 14)]),
        ("partitions as -n", LINES, ["-n", "3"], [(0, 5), (5, 9), (9, 14)]),
        ("partitions as -n3", LINES, ["-n3"], [(0, 5), (5, 9), (9, 14)]),
        ("partitions with leading zeros", LINES, ["-n", "0" * 40 + "3"], [(0, 5), (5, 9), (9, 14)]),
        ("partitions abbreviated", LINES, ["--part=3"], [(0, 5), (5, 9), (9, 14)]),
        ("partitions mmap", LINES, ["--partitions", "3", "--source", "mmap"], [(0, 5), (5, 9), (9, 14)]),
        ("partitions windowed", LINES, ["--partitions", "3", "--source", "windowed", "--window", "64K"],
         [(0, 5), (5, 9), (9, 14)]),
        ("partitions pread", LINES, ["--partitions", "2", "--source", "pread"], [(0, 9), (9, 14)]),
        ("partitions pattern", CRLF, ["--partitions", "2", "--delimiter", r"\r\n"], [(0, 8), (8, 10)]),
        ("partitions pattern pread", CRLF,
         ["--partitions", "2", "--delimiter", r"\r\n", "--source", "pread"], [(0, 8), (8, 10)]),
        ("more partitions than records", b"aaaaaaaa\nb\n", ["--partitions", "4"], [(0, 9), (9, 11)]),
    ]

    def test_tsv_and_json_give_the_expected_ranges(self):
        for name, content, options, expected in self.CASES:
            with self.subTest(name):
                path = self.write("input.txt", content)
                rc, out, err = run("plan", path, *options)
                self.assertEqual((rc, err, out), (0, "", tsv(expected)))
                rc, out, err = run("plan", path, *options, "--format", "json")
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(json.loads(out), [
                    {"index": i, "start": s, "end": e, "length": e - s}
                    for i, (s, e) in enumerate(expected)])

    def test_file_after_double_dash_may_start_with_a_dash(self):
        path = self.write("-lines.txt", LINES)
        rc, out, err = run("plan", "--fixed", "7", "--", os.path.basename(path), cwd=self.dir)
        self.assertEqual((rc, err, out), (0, "", tsv([(0, 7), (7, 14)])))

    def test_empty_file_has_no_chunks(self):
        path = self.write("empty.txt", b"")
        for options in (["--fixed", "4"], ["--target-size", "4"], ["--partitions", "3"],
                        ["--partitions", "3", "--source", "pread"]):
            with self.subTest(options=options):
                self.assertEqual(run("plan", path, *options), (0, b"", ""))
                self.assertEqual(run("plan", path, *options, "--format", "json"), (0, b"[]\n", ""))

    def test_rows_stream_in_bounded_memory(self):
        # 8 Mi rows of a fixed plan: about 230 MB of text and 128 MB as an
        # array of ranges. Streamed, the command needs the mapping and one
        # output block; `tail` checks that every row came out.
        size = 8 << 20
        path = os.path.join(self.dir, "sparse.bin")
        with open(path, "wb") as f:
            f.truncate(size)
        limit = 128 << 20

        def limit_memory():
            if not SANITIZED:
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        plan = subprocess.Popen([CLI, "plan", path, "--fixed", "1"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=limit_memory)
        tail = subprocess.Popen(["tail", "-n", "1"], stdin=plan.stdout, stdout=subprocess.PIPE)
        plan.stdout.close()
        last = tail.communicate()[0]
        _, status, usage = os.wait4(plan.pid, 0)
        err = plan.stderr.read()
        plan.stderr.close()
        self.assertEqual((os.waitstatus_to_exitcode(status), err), (0, b""))
        self.assertEqual(last, b"%d\t%d\t%d\t1\n" % (size - 1, size - 1, size))
        # ru_maxrss is in KiB: far below the text or the range array.
        self.assertLess(usage.ru_maxrss * 1024, 96 << 20)

    def test_first_rows_come_before_the_plan_is_printed(self):
        # `head -1` gets its row and leaves; the command then ends on the
        # closed pipe instead of formatting millions of rows first.
        path = os.path.join(self.dir, "sparse.bin")
        with open(path, "wb") as f:
            f.truncate(64 << 20)
        proc = subprocess.run(["sh", "-c", '"$0" plan "$1" --fixed 1 | head -n 1', CLI, path],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"0\t0\t1\t1\n", b""))


class DelimiterEscapes(CliTest):
    # Each delimiter must decode to exactly these bytes: the file holds two
    # records ending in them, so any other decoding finds no boundary.
    CASES = [
        (r"\n", b"\n"), (r"\r", b"\r"), (r"\t", b"\t"), (r"\0", b"\0"), ("\\\\", b"\\"),
        (r"\x1e", b"\x1e"), (r"\xFF", b"\xff"), (r"\r\n", b"\r\n"), ("||", b"||"),
        (r"a\x00b", b"a\0b"),
        # Octal as printf reads it: up to three digits.
        (r"\012", b"\n"), (r"\15\12", b"\r\n"), (r"\101", b"A"), (r"\377", b"\xff"),
        (r"\0012", b"\x012"), (r"\08", b"\x008"),
    ]

    def test_escapes_decode_to_the_delimiter_bytes(self):
        for text, delimiter in self.CASES:
            with self.subTest(text):
                n = len(delimiter)
                path = self.write("input.bin", b"wxyz" + delimiter + b"uv" + delimiter + b"s")
                rows = self.plan_rows(path, "--target-size", "1", "--delimiter", text)
                self.assertEqual(rows, [(0, 4 + n), (4 + n, 6 + 2 * n), (6 + 2 * n, 7 + 2 * n)])


class CsvPlans(CliTest):
    """--csv: every partition parses, as CSV, into whole records of the
    file, in order; `run --csv` puts the (quote-aware) header first."""

    def test_every_partition_parses_into_the_files_records(self):
        content = quoted_csv(400)
        path = self.write("quoted.csv", content)
        whole = csv_records(content)
        # Cutting at every line feed would split records of this file.
        line_rows = self.plan_rows(path, "-n", "9")
        self.assertNotEqual(sum((csv_records(content[s:e]) for s, e in line_rows), []), whole)
        plans = []
        for source in ([], ["--source", "mmap"], ["--source", "windowed", "--window", "64K"],
                       ["--source", "pread"]):
            with self.subTest(source=source):
                rows = self.plan_rows(path, "--csv", "-n", "9", *source)
                self.assertEqual(len(rows), 9)
                self.assertEqual(sum((csv_records(content[s:e]) for s, e in rows), []), whole)
                plans.append(rows)
                rc, out, err = run("chunk", path, "--csv", "-n", "9", "--index", "4", *source)
                self.assertEqual((rc, out, err), (0, content[rows[4][0]:rows[4][1]], ""))
        self.assertEqual([plans[0]] * len(plans), plans)

    def test_another_quote_byte(self):
        content = quoted_csv(200, quote=b"'")
        path = self.write("single.csv", content)
        whole = list(csv.reader(io.StringIO(content.decode(), newline=""), quotechar="'"))
        for quote in ("'", r"\x27", r"\047"):
            with self.subTest(quote=quote):
                rows = self.plan_rows(path, "--csv", "--quote", quote, "-n", "7")
                parts = [list(csv.reader(io.StringIO(content[s:e].decode(), newline=""), quotechar="'"))
                         for s, e in rows]
                self.assertEqual(sum(parts, []), whole)
        # With the default quote, the single quotes are plain bytes: line partitioning.
        self.assertEqual(self.plan_rows(path, "--csv", "-n", "7"), self.plan_rows(path, "-n", "7"))

    def test_run_gives_every_worker_the_header_then_whole_records(self):
        content = quoted_csv(300)
        path = self.write("quoted.csv", content)
        whole = csv_records(content)
        # Each worker prints its input as one JSON line of CSV records.
        script = ("import csv, json, sys; "
                  "print(json.dumps(list(csv.reader(open(0, newline='')))))")
        for extra in ([], ["--header"]):
            with self.subTest(extra=extra):
                rc, out, err = run("run", "-k", "--csv", *extra, "-n", "6", path, "--",
                                   "/usr/bin/python3", "-c", script)
                self.assertEqual((rc, err), (0, ""))
                parts = [json.loads(line) for line in out.decode().splitlines()]
                self.assertEqual(len(parts), 6)
                self.assertTrue(all(part[0] == whole[0] for part in parts), parts[1][:1])
                self.assertEqual(parts[0] + sum((part[1:] for part in parts[1:]), []), whole)
        # Workers that read their own range get no header from us.
        script = 'exec "$0" chunk "$VORLANE_FILE" --range "$VORLANE_START:$VORLANE_END"'
        self.assertEqual(run("run", "-k", "--csv", "--no-stdin", "-n", "6", path, "--", "sh", "-c",
                             script, CLI), (0, content, ""))


class CsvAsReadersReadIt(CliTest):
    """plan --csv cuts where csv.reader and pandas end a record: on every file
    of the table, for every n and every way of planning, the partitions'
    parses concatenate to the whole file's parse."""

    SOURCES = ([], ["--source", "mmap"], ["--source", "windowed", "--window", "64K"],
               ["--source", "pread"])
    COUNTS = (1, 2, 3, 7, 16)

    # name, content, options, parser of pieces of bytes into their records,
    # whether every n
    # gives n partitions (split points inside a long record or after an
    # unclosed quote give fewer).
    CASES = [
        ("bare quotes", csv_table(200, lambda i: [
            b"%d,5'10\",x\n" % i, b'%d,Int"l,y\n' % i, b"%d,6'2\",z\n" % i,
            b'%d,"two\nlines",z\n' % i][i % 4]),
         [], reader_records, True),
        ("backslash-escaped quotes", csv_table(200, lambda i: [
            b'%d,"say \\"hi\\"",x\n' % i, b'%d,"odd \\" quote\nacross",y\n' % i,
            b"%d,escaped\\\nline feed,z\n" % i][i % 3]),
         ["--escape", "\\\\"], lambda pieces: reader_records(pieces, escapechar="\\"), True),
        ("escapes without double quotes", csv_table(200, lambda i: [
            b'%d,"a""b\nc",x\n' % i, b'%d,"in \\"\nquotes",y\n' % i][i % 2]),
         ["--escape", "\\\\", "--no-doublequote"],
         lambda pieces: reader_records(pieces, escapechar="\\", doublequote=False), True),
        ("comment lines holding quotes", csv_table(200, lambda i: [
            b"# it's,\"draft\n", b'%d,"a#b\nc"\n' % i, b'%d,x # a note,"q\n' % i][i % 3]),
         ["--comment", "#"], lambda pieces: pandas_records(pieces, comment="#"), True),
        ("lone CR records", csv_table(200, lambda i: [
            b'%d,"a\rb",x\r' % i, b"%d,plain,y\r" % i][i % 2]),
         [], reader_records, True),
        ("CRLF records", csv_table(200, lambda i: [
            b'%d,"a\r\nb",x\r\n' % i, b"%d,plain,y\r\n" % i][i % 2]),
         [], reader_records, True),
        # The header's quoted field is long, so that split points fall in it.
        ("byte-order mark", b'\xef\xbb\xbf"' + b"col\n" * 150 + b'",v\n' + csv_table(
            150, lambda i: b'%d,"x\ny"\n' % i), [], reader_records, False),
        ("tab-separated", csv_table(200, lambda i: [
            b'%d\t"x\ty\nz"\tb\n' % i, b'%d\ta"b\tc\n' % i][i % 2]),
         ["--sep", r"\t"], lambda pieces: reader_records(pieces, delimiter="\t"), True),
        ("one line-end byte", csv_table(200, lambda i: [
            b'%d,"a;b",x;' % i, b"%d,new\nline,y;" % i][i % 2]),
         ["--line-end", ";"], lambda pieces: pandas_records(pieces, lineterminator=";"), True),
        ("unclosed quote", csv_table(100, lambda i: b'%d,"q\nq",x\n' % i) + b'7,"unclosed,x\n' +
         csv_table(100, lambda i: b"%d,after,y\n" % i), [], reader_records, False),
    ]

    def test_partitions_parse_as_the_whole_file(self):
        for name, content, options, parse, full in self.CASES:
            path = self.write("table.csv", content)
            plans = {}
            for n in self.COUNTS:
                with self.subTest(case=name, n=n):
                    by_source = [self.plan_rows(path, "--csv", *options, "-n", str(n), *source)
                                 for source in self.SOURCES]
                    self.assertEqual(by_source, [by_source[0]] * len(by_source))
                    rows = plans[n] = by_source[0]
                    self.assertEqual(rows[0][0], 0)
                    self.assertEqual(rows[-1][1], len(content))
                    if full:
                        self.assertEqual(len(rows), n)
            # One parse of the whole file and of every partition of every plan.
            pieces = [content] + [content[s:e] for n in plans for s, e in plans[n]]
            parses = parse(pieces)
            whole, at = parses[0], 1
            for n, rows in plans.items():
                with self.subTest(case=name, n=n):
                    self.assertEqual(sum(parses[at:at + len(rows)], []), whole)
                at += len(rows)
            if options:
                # The dialect options reach the planner: without them it
                # cuts elsewhere.
                with self.subTest(case=name, without=options):
                    self.assertNotEqual([self.plan_rows(path, "--csv", "-n", str(n)) for n in plans],
                                        list(plans.values()))

    def test_rfc4180_keeps_the_quote_parity_rule(self):
        # Records end at 8, 16, 20 and 24 for a reader; the bare quote makes
        # the parity rule end the first at the quoted line feed (11), and no
        # later line feed follows an even number of quotes.
        content = b"5'10\",x\n\"a\nb\",c\nd,e\nf,g\n"
        path = self.write("bare.csv", content)
        for source in self.SOURCES:
            with self.subTest(source=source):
                self.assertEqual(self.plan_rows(path, "--csv", "-n", "3", *source),
                                 [(0, 8), (8, 16), (16, 24)])
                self.assertEqual(self.plan_rows(path, "--csv-rfc4180", "-n", "3", *source),
                                 [(0, 11), (11, 24)])
                rc, out, err = run("chunk", path, "--csv-rfc4180", "-n", "3", "--index", "1", *source)
                self.assertEqual((rc, out, err), (0, content[11:], ""))
        # --quote goes with either rule.
        single = content.replace(b'"', b"|")
        path = self.write("single.csv", single)
        self.assertEqual(self.plan_rows(path, "--csv-rfc4180", "--quote", "|", "-n", "3"),
                         [(0, 11), (11, 24)])
        self.assertEqual(self.plan_rows(path, "--csv", "--quote", "|", "-n", "3"),
                         [(0, 8), (8, 16), (16, 24)])

    def test_run_puts_the_header_record_of_the_rule_first(self):
        body = csv_table(60, lambda i: b'%d,"x\ny"\n' % i)
        cases = [
            # options, content, header
            (["--csv"], b'\xef\xbb\xbf"id\nnumber",text\n' + body, b'\xef\xbb\xbf"id\nnumber",text\n'),
            (["--csv", "--sep", r"\t"], b'id\t"a\nb"\n' + body.replace(b",", b"\t"), b'id\t"a\nb"\n'),
            (["--csv"], b'a\'b"c,d\n"x\ny",z\n' + body, b'a\'b"c,d\n'),
            (["--csv-rfc4180"], b'a\'b"c,d\n"x\ny",z\n' + body, b'a\'b"c,d\n"x\n'),
            # pandas takes its column names past blank and comment lines:
            # they go first with the names.
            (["--csv", "--comment", "#"], b'# it\'s,"draft\n\r\n"id\n#",v\n' + body,
             b'# it\'s,"draft\n\r\n"id\n#",v\n'),
        ]
        for options, content, header in cases:
            with self.subTest(options=options, header=header):
                path = self.write("header.csv", content)
                rows = self.plan_rows(path, *options, "-n", "3")
                self.assertEqual(len(rows), 3)
                rc, out, err = run("run", "-k", *options, "-n", "3", path, "--", "cat")
                self.assertEqual((rc, err), (0, ""))
                s0, e0 = rows[0]
                expected = content[s0:e0] + b"".join(header + content[s:e] for s, e in rows[1:])
                self.assertEqual(out, expected)
        # Comment lines before the names that span partitions: the first
        # partition holds comments alone, and the worker whose partition
        # holds the names gets only the lines before it, once.
        content = b"# a comment line\n" * 40 + b"id,v\n" + body
        path = self.write("comments.csv", content)
        rows = self.plan_rows(path, "--csv", "--comment", "#", "-n", "3")
        self.assertEqual(len(rows), 3)
        self.assertLess(rows[1][0], content.index(b"id,v\n"))
        script = ("import json, sys, pandas\n"
                  "try:\n"
                  "    frame = pandas.read_csv(sys.stdin, comment='#', dtype=str)\n"
                  "    print(json.dumps([list(frame.columns), frame.values.tolist()]))\n"
                  "except pandas.errors.EmptyDataError:\n"
                  "    print(json.dumps([[], []]))\n")
        rc, out, err = run("run", "-k", "--csv", "--comment", "#", "-n", "3", path, "--",
                           "/usr/bin/python3", "-c", script)
        self.assertEqual((rc, err), (0, ""))
        parts = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual([names for names, _ in parts], [[], ["id", "v"], ["id", "v"]])
        self.assertEqual(sum((records for _, records in parts), []),
                         pandas_records([content], comment="#")[0][1:])


class PlanFromPathReadsOnce(CliTest):
    """plan --csv --source pread reads each byte of its file once: one
    planning call, into an array as large as the plan can be."""

    def test_each_byte_is_read_once(self):
        why = traced_reads.unavailable()
        if why:
            self.skipTest(why)
        # Several of the planner's 1 MiB windows; a quoted line feed in
        # every record, and records long enough to keep the plans short.
        content = b"".join(b'%d,"%s\n%s"\n' % (i, b"x" * (i % 900), b"y" * 500) for i in range(3000))
        path = self.write("big.csv", content)
        # Far more partitions than records: the array is sized by the file.
        for partitions in ("8", "1000000000"):
            with self.subTest(partitions=partitions):
                rc, out, err, reads = traced_reads.reads_of(
                    path, [CLI, "plan", path, "--csv", "-n", partitions, "--source", "pread"])
                self.assertEqual(rc, 0, err)
                rows = [tuple(map(int, line.split("\t")[1:3])) for line in out.decode().splitlines()]
                self.assertEqual((rows[0][0], rows[-1][1]), (0, len(content)))
                # The first bytes are read once more, on their own, to tell
                # a compressed file from a plain one.
                probe = (0, 18)
                self.assertIn(probe, reads)
                reads.remove(probe)
                self.assertEqual(traced_reads.overlaps(reads), [])
                total = sum(length for _, length in reads)
                # One pass up to the last boundary, and no further than the end.
                self.assertGreaterEqual(total, rows[-1][0])
                self.assertLessEqual(total, len(content) + 4096)


if __name__ == "__main__":
    unittest.main()
