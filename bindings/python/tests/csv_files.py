"""A table of CSV files for the partitioning tests: real ones from public data
sets that Debian packages ship (found where the packages put them; absent
ones are left out), and derived ones holding what real exports hold and the
quote-parity rule cuts wrongly: bare quotes, backslash escapes, comments
with quotes, CR-only and CRLF line ends, a byte-order mark, an unclosed
quote, ragged rows, a quoted field of 1.5 MiB.

Each file comes with the planner's CSV keywords (bytes, as
vorlane.plan_partition_ranges takes them) and whether Python's csv.reader
and pandas read it in that dialect. csv.reader knows no comments and ends
records at LF, CRLF and CR whatever the dialect's lineterminator, so it
judges only the files without those; pandas judges the files it reads
whole (not the one with an unclosed quote: "EOF inside string").
"""

import csv
import importlib.util
import io
import os
from typing import Any, Dict, NamedTuple

# The quoted field of 1.5 MiB is one field to csv.reader too.
csv.field_size_limit(1 << 30)


class CsvFile(NamedTuple):
    name: str
    data: bytes
    dialect: Dict[str, Any]  # the planner's keywords; "csv" defaults to True
    reader: bool  # csv.reader reads it in this dialect
    pandas: bool  # pandas.read_csv reads it whole
    parity_breaks: bool  # the quote-parity rule cuts it where no reader does


def reader_options(dialect):
    """csv.reader's options for the planner's keywords."""
    if isinstance(dialect.get("csv"), str):
        return {"dialect": dialect["csv"]}
    options = {"delimiter": dialect.get("sep", b",").decode(),
               "doublequote": dialect.get("doublequote", True)}
    quote = dialect.get("quote", b'"')
    if quote is None:
        options["quoting"] = csv.QUOTE_NONE
    else:
        options["quotechar"] = quote.decode()
    if dialect.get("escape") is not None:
        options["escapechar"] = dialect["escape"].decode()
    return options


def pandas_options(dialect):
    """pandas.read_csv's options for the planner's keywords: every field as
    the text it holds, no header."""
    options = {"header": None, "dtype": str, "na_filter": False}
    if isinstance(dialect.get("csv"), str):
        options["dialect"] = dialect["csv"]
        return options
    options["sep"] = dialect.get("sep", b",").decode()
    quote = dialect.get("quote", b'"')
    if quote is None:
        options["quoting"] = csv.QUOTE_NONE
    else:
        options["quotechar"] = quote.decode()
    for keyword, option in (("escape", "escapechar"), ("comment", "comment"),
                            ("lineterminator", "lineterminator")):
        if dialect.get(keyword) is not None:
            options[option] = dialect[keyword].decode()
    options["doublequote"] = dialect.get("doublequote", True)
    return options


def reader_rows(data, dialect):
    # utf-8-sig: a byte-order mark is no part of the first field, as a
    # Python program opening such a file reads it (and as pandas does).
    text = io.StringIO(data.decode("utf-8-sig"), newline="")
    return list(csv.reader(text, **reader_options(dialect)))


WIDEST = 64


def pandas_rows(data, dialect):
    """pandas' rows of data, each padded to WIDEST fields with "". pandas
    takes the width from the first row and refuses wider ones after it, so
    a row of WIDEST empty fields goes first and is dropped after."""
    import pandas  # only the tests that judge with pandas need it
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]  # pandas skips the mark at the start of what it reads
    end = dialect.get("lineterminator") or b"\n"
    sep = b"\t" if dialect.get("csv") == "excel-tab" else dialect.get("sep", b",")
    widest = sep * (WIDEST - 1) + end
    frame = pandas.read_csv(io.BytesIO(widest + data), **pandas_options(dialect))
    return frame.values.tolist()[1:]


def _package_file(package, *parts):
    found = importlib.util.find_spec(package)
    if found is None or not found.submodule_search_locations:
        return None
    path = os.path.join(list(found.submodule_search_locations)[0], *parts)
    return path if os.path.exists(path) else None


def real_files():
    """Public data sets as Debian ships them: airport names with quoted
    commas and doubled quotes, weather and stock tables, and a numerical
    validation table whose comment lines start with '#'."""
    found = []
    for name in ("airports.csv", "seattle-weather.csv", "stocks.csv", "us-employment.csv",
                 "iowa-electricity.csv"):
        path = _package_file("vega_datasets", "_data", name)  # python3-vega-datasets
        if path:
            found.append((name, path, {}))
    path = _package_file("numpy", "core", "tests", "data", "umath-validation-set-cos.csv")
    if path:
        found.append(("umath-validation-set-cos.csv", path, {"comment": b"#"}))
    path = "/usr/share/distro-info/debian.csv"  # distro-info-data
    if os.path.exists(path):
        found.append(("distro-info debian.csv", path, {}))
    files = []
    for name, path, dialect in found:
        with open(path, "rb") as f:
            data = f.read()
        files.append(CsvFile(name, data, dialect, "comment" not in dialect, True, False))
    return files


def _rows(count, make):
    return b"".join(make(i) for i in range(count))


def derived_files():
    names = [b"Int\"l Airport", b"5'10\" tall", b"O'Hare", b"plain", b"x\"\"y", b"\"ab\"cd"]
    files = [
        # Quotes inside unquoted fields are data to both readers; the one
        # after the field's closing quote ("ab"cd) too.
        CsvFile("bare quotes", b"id,name,note\n" + _rows(
            400, lambda i: b'%d,%s,"a, ""b""\nc"\n' % (i, names[i % len(names)])),
            {}, True, True, True),
        # A database export: quotes escaped by a backslash, an odd number
        # per field, and an escaped line feed in an unquoted field; an
        # escape right after a closing quote is data.
        CsvFile("backslash escapes", b"id,text,more\n" + _rows(
            400, lambda i: [b'%d,"say \\"hi",x\n', b'%d,5\'10\\" tall,"a\nb"\n',
                            b'%d,line\\\ncontinued,"q"\\\n', b'%d,"\\\\",\\,\n'][i % 4] % i),
            {"escape": b"\\", "doublequote": False}, True, True, True),
        # Comment lines and trailing comments holding quotes; a comment
        # byte right after a closing quote, or inside quotes, is data.
        CsvFile("comments with quotes", b"id,a,b\n" + _rows(
            400, lambda i: [b'# it\'s "draft\n', b'%d,x,y # note "z"\n', b'%d,"a#b","c"#d\n',
                            b'%d,"multi\nline",v\n'][i % 4].replace(b"%d", b"%d" % i)),
            {"comment": b"#"}, False, True, True),
        CsvFile("CR-only line ends", b"id,text\r" + _rows(
            400, lambda i: b'%d,%s\r' % (i, b'"a\rb\nc"' if i % 3 == 0 else b"plain")),
            {}, True, True, True),
        CsvFile("CRLF line ends", b"id,text\r\n" + _rows(
            400, lambda i: b'%d,%s\r\n' % (i, b'"a\r\nb, ""c"""' if i % 2 else b"plain")),
            {}, True, True, False),
        # The quote after the byte-order mark opens the first field.
        CsvFile("byte-order mark", b'\xef\xbb\xbf"id\nfirst",text\r\n' + _rows(
            300, lambda i: b'%d,"q\r\n%d"\r\n' % (i, i)),
            {}, True, True, False),
        # The rest of the file after the unclosed quote is one field.
        CsvFile("unclosed quote", _rows(200, lambda i: b'%d,"a\nb",c\n' % i)
                + b'200,"never closed\n' + _rows(200, lambda i: b'%d,x\n' % i),
                {}, True, False, False),
        CsvFile("ragged rows", _rows(
            500, lambda i: b",".join([b'"f\n%d"' % i if j == 1 else b"f%d" % j
                                      for j in range(1 + i * 7 % 9)]) + b"\n"),
            {}, True, True, False),
        # One field longer than the planner's windows and the tests' 64 KiB
        # windows, holding line ends, delimiters and doubled quotes.
        CsvFile("1.5 MiB quoted field", _rows(100, lambda i: b'%d,"a\nb"\n' % i)
                + b'100,"' + b'long, ""line""\n' * (3 << 15) + b'"\n'
                + _rows(100, lambda i: b'%d,c\n' % i),
                {}, True, True, False),
        # quoting=QUOTE_NONE: quotes are data, escapes still hide line ends
        # and delimiters.
        CsvFile("no quoting, escapes", b"id,text\n" + _rows(
            400, lambda i: [b'%d,he said "hi\n', b'%d,x"y\n', b'%d,a\\,b\\\nc\n'][i % 3] % i),
            {"quote": None, "escape": b"\\"}, True, True, True),
        CsvFile("excel-tab dialect", b"id\ttext\n" + _rows(
            400, lambda i: b'%d\t%s\n' % (i, b'"tab\there\nline"' if i % 2 else b"5'10\"")),
            {"csv": "excel-tab"}, True, True, True),
        # Records end at ';' alone: line ends are data (pandas' lineterminator).
        CsvFile("semicolon records", b"id,text;" + _rows(
            400, lambda i: b'%d,two\nlines "x;' % i),
            {"lineterminator": b";"}, False, True, True),
    ]
    return files


def all_files():
    return real_files() + derived_files()


def partition_counts(records):
    """Every n the tests plan for: small ones, and those near the record
    count, where most partitions hold one record."""
    return sorted({1, 2, 3, 7, 16, 64, max(1, records - 1), records, records + 1})
