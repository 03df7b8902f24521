"""vorlane.dask.read_csv: a DataFrame of CSV files in partitions of whole
records, each read by pandas as it reads the whole file."""

from __future__ import annotations

import codecs
import csv
import ctypes
import io
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union, cast

import pandas  # type: ignore[import]
# Dask's public names only (see _dask_text).
import dask.dataframe as _dataframe
from dask.base import tokenize as _dask_tokenize
from dask.dataframe import DataFrame, from_pandas  # type: ignore[attr-defined]

from . import _loader
from ._arguments import PathArg, path_bytes
from ._dialect import csv_rule
from ._compressed import file_format
from ._dask_columns import ColumnPlan
from ._dask_files import (Ranges, _auto_blocksize, _content_size, _counts, _encoded_inside,
                          _expand, _identity, _resume, plan_csv)
from ._ranges import (FileIdentity, identity_of, open_compressed_range, open_planned_range,
                      open_range_file, read_compressed_range, read_range, stat_path)

# Dask's helpers without annotations, with the types they give.
_tokenize: Callable[..., str] = _dask_tokenize
_from_map: Callable[..., Any] = _dataframe.from_map  # type: ignore[attr-defined]



# Options that place rows by their position in the whole file, which a
# partition does not know, or that do not give a DataFrame; why, for each.
_UNSUPPORTED = {
    "skiprows": "it counts lines from the start of the file, and a partition does not know "
                "how many lines come before it",
    "nrows": "it counts rows from the start of the file, and a partition does not know how "
             "many rows come before it; take frame.head(n) instead",
    "skipfooter": "it counts rows from the end of the file, and a partition does not know how "
                  "many rows come after it",
    "chunksize": "it gives an iterator of chunks, not a DataFrame; the partitions are the chunks",
    "iterator": "it gives an iterator of chunks, not a DataFrame; the partitions are the chunks",
}
# Dask's read_csv takes the column types from this many bytes by default.
_SAMPLE_BYTES = 256_000
# Enough for the header line of most files after the first.
_HEADER_PROBE_BYTES = 16 * 1024


def _check_options(path: str, options: Dict[str, Any]) -> None:
    for option, why in _UNSUPPORTED.items():
        if options.get(option) not in (None, 0, False):
            raise ValueError("vorlane.dask.read_csv cannot partition with %s=%r: %s"
                             % (option, options[option], why))
    header = options.get("header", "infer")
    if header != "infer" and header is not None and \
            (isinstance(header, bool) or not isinstance(header, int) or header < 0):
        raise ValueError("vorlane.dask.read_csv takes header='infer', None or the number of "
                         "one row, not %r: rows of several header lines are not supported"
                         % (header,))
    # The format comes from the file's first bytes (xz, bzip2, lz4 and zip
    # are refused there by name); pandas then reads decoded bytes, so a
    # compression= that names another format than the file's is a mistake.
    compression = options.get("compression", "infer")
    if isinstance(compression, dict):
        compression = compression.get("method")
    if path.endswith(".tar") or compression not in (None, "infer", "gzip", "zstd"):
        raise ValueError("vorlane.dask.read_csv reads plain, gzip, BGZF and zstd files, told by "
                         "their first bytes; decompress %r first" % (path,))
    if compression in ("gzip", "zstd"):
        fmt = file_format(path)[0]
        if fmt.replace("bgzf", "gzip") != compression:
            raise ValueError("compression=%r, but %r is %s" % (compression, path, fmt))
    if "filepath_or_buffer" in options:
        raise TypeError("read_csv takes the path as its first argument")


def _planner_byte(options: Dict[str, Any], option: str, value: Any, why: str) -> bytes:
    """One of pandas' CSV characters as the byte the planner compares."""
    if not isinstance(value, str) or len(value) != 1:
        raise ValueError("vorlane.dask.read_csv cannot partition with %s=%r: %s"
                         % (option, value, why))
    encoded = _encoded_inside(value, options.get("encoding") or "utf-8")
    if len(encoded) != 1:
        raise ValueError("vorlane.dask.read_csv cannot partition with %s=%r: it is %d bytes in "
                         "the file's encoding, and the planner finds record ends by single "
                         "bytes" % (option, value, len(encoded)))
    return encoded


def _csv_keywords(options: Dict[str, Any]) -> Dict[str, Any]:
    """The planner's CSV keywords for the dialect pandas reads the file in:
    sep (or delimiter), quotechar, quoting, escapechar, doublequote, comment
    and lineterminator, or a csv dialect=, which pandas lets override them.
    Refuses, saying why, what no byte-wise record end can follow."""
    given = dict(options)
    dialect = given.get("dialect")
    if dialect is not None:
        if isinstance(dialect, str):
            dialect = csv.get_dialect(dialect)
        for option, attribute in (("sep", "delimiter"), ("quotechar", "quotechar"),
                                  ("escapechar", "escapechar"), ("doublequote", "doublequote"),
                                  ("quoting", "quoting"),
                                  ("skipinitialspace", "skipinitialspace")):
            given[option] = getattr(dialect, attribute)
        given.pop("delimiter", None)
    if given.get("delim_whitespace"):
        raise ValueError("vorlane.dask.read_csv cannot partition with delim_whitespace=True: "
                         "fields are split at runs of white space, not at one byte; give sep")
    if given.get("skipinitialspace"):
        # A quote after the spaces would open a quoted field, so a line end
        # inside it ends no record, while the planner takes quotes only
        # right after the delimiter.
        raise ValueError("vorlane.dask.read_csv cannot partition with skipinitialspace=True: "
                         "quotes after the spaces open quoted fields the planner does not see")
    sep = given.get("delimiter")
    if sep is None:
        sep = given.get("sep", ",")
    if sep is None:
        raise ValueError("vorlane.dask.read_csv cannot partition with sep=None: the delimiter "
                         "would be guessed from the file; give it")
    if not isinstance(sep, str) or len(sep) != 1:
        raise ValueError("vorlane.dask.read_csv cannot partition with sep=%r: pandas reads a "
                         "separator longer than one character as a regular expression, whose "
                         "field ends no byte-wise scan can find; give one character" % (sep,))
    keywords: Dict[str, Any] = {"sep": _planner_byte(given, "sep", sep, "")}
    if given.get("quoting", csv.QUOTE_MINIMAL) == csv.QUOTE_NONE:
        keywords["quote"] = None  # quotes are data: records end at every line end
    else:
        keywords["quote"] = _planner_byte(given, "quotechar", given.get("quotechar", '"'),
                                          "a quote is one character")
    for option, keyword in (("escapechar", "escape"), ("comment", "comment"),
                            ("lineterminator", "lineterminator")):
        value = given.get(option)
        if value is not None:
            keywords[keyword] = _planner_byte(given, option, value, "it must be one character")
    keywords["doublequote"] = bool(given.get("doublequote", True))
    return keywords


def _dialect(keywords: Dict[str, Any]) -> _loader.CsvDialectRecord:
    """The library's dialect for the planner's keywords; a ValueError with
    the library's message for one it refuses."""
    rule = csv_rule(True, keywords.get("quote"), keywords["sep"], keywords.get("escape"),
                    keywords.get("comment"), keywords["doublequote"],
                    keywords.get("lineterminator"))
    assert rule is not None and rule.dialect is not None
    return rule.dialect


def _header_row(options: Dict[str, Any]) -> Optional[int]:
    """The row pandas takes the column names from, counted as pandas counts
    it (blank lines skipped), or None for a file without one."""
    header = options.get("header", "infer")
    if header == "infer":
        return 0 if options.get("names") is None else None
    return cast(Optional[int], header)


def _header_span(sample: bytes, dialect: _loader.CsvDialectRecord, row: int,
                 at_end: bool, skip_blank_lines: bool) -> Optional[Tuple[int, int]]:
    """Where the header row lies in the sample, found by the library's rule,
    which the command repeats headers by too: as pandas does with
    skip_blank_lines, the blank records (nothing but spaces or tabs) and
    those starting with the comment byte are not counted. None when the
    sample ends first (`at_end`: it is the whole file)."""
    lib = _loader.library()
    start = ctypes.c_uint64(0)
    end = ctypes.c_uint64(0)
    flags = _loader.HEADER_FILE_START | (_loader.HEADER_FILE_END if at_end else 0) | \
        (0 if skip_blank_lines else _loader.HEADER_BLANK_ROWS)
    if lib.vorlane_csv_header_row(sample, len(sample), ctypes.byref(dialect), row, flags,
                                  ctypes.byref(start), ctypes.byref(end)) != 0:
        raise _loader.last_failure(lib)
    if not end.value:
        return None
    return int(start.value), int(end.value)


def _record_ends(data: Union[bytes, ctypes.c_char_p], dialect: _loader.CsvDialectRecord,
                 want_last: bool = False, length: Optional[int] = None) -> Tuple[int, int]:
    """Just after the first and the last record end in data (or in `length`
    bytes at a pointer), which starts at a record start (0 where there is
    none), by the rule the planner cuts with: the library's own."""
    lib = _loader.library()
    first = ctypes.c_uint64(0)
    last = ctypes.c_uint64(0)
    if length is None:
        assert isinstance(data, bytes)
        length = len(data)
    if lib.vorlane_csv_dialect_record_ends(data, length, ctypes.byref(dialect),
                                           ctypes.byref(first),
                                           ctypes.byref(last) if want_last else None) != 0:
        raise _loader.last_failure(lib)
    return int(first.value), int(last.value)


def _head(path: str, limit: int, dialect: _loader.CsvDialectRecord) -> bytes:
    """The file's first bytes up to `limit`, cut after the last record
    (the first record whole, however long; a line end inside quotes, or
    escaped, ends no record)."""
    compressed = file_format(path)[0] != "plain"
    size = _content_size(path, identity_of(stat_path(path_bytes(path))))

    def head(length: int) -> bytes:
        if compressed:
            return bytes(read_compressed_range(path, (0, length, 0, 0)))
        return read_range(path, 0, length)

    data = head(min(size, limit))
    while not _record_ends(data, dialect)[0] and len(data) < size:
        limit *= 4
        data = head(min(size, limit))
    if len(data) < size:
        first, last = _record_ends(data, dialect, want_last=True)
        if first:
            data = data[:last]
    return data


class _CsvFile:
    """What a partition needs of its file, found once on the client: the
    name, its identity when planned, the header row's bytes and where the
    rows after it begin."""

    def __init__(self, path: str, identity: FileIdentity, header: bytes,
                 data_start: int) -> None:
        self.path = path
        self.identity = identity
        self.header = header
        self.data_start = data_start
        # The path column's value for its rows.
        self.label: Any = path


# pandas takes the bytes of a partition this much at a time. Pieces under
# the C library's threshold for mapping an allocation come from heap memory
# used again; in a Dask worker, whose allocator is set to hand freed memory
# back to the system at once, larger ones would be fresh pages, faulted in
# and zeroed for every piece (a quarter of the partition's processor time,
# measured at 256 KiB).
_PANDAS_PIECE_BYTES = 64 << 10


class _PandasBytes:
    """A planned range as pandas' C parser reads a file named by its path:
    bytes straight into its tokenizer. pandas wraps a handle it takes for
    binary in a text decoder, so that every byte is decoded, only to be
    encoded again for the parser; a handle whose mode says text it reads
    as it is, taking the bytes its read() returns. Used only where pandas
    would read the whole file's bytes so (its C parser, UTF-8)."""

    mode = "r"

    def __init__(self, source: Any) -> None:
        self._source = source

    def read(self, size: int = -1) -> bytes:
        if size is not None and size >= 0:
            return cast(bytes, self._source.piece(min(size, _PANDAS_PIECE_BYTES)))
        pieces: List[bytes] = []
        while True:
            piece = self._source.piece(_PANDAS_PIECE_BYTES)
            if not piece:
                return b"".join(pieces)
            pieces.append(piece)

    def close(self) -> None:
        self._source.close()

    def __enter__(self) -> "_PandasBytes":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _reads_bytes(options: Dict[str, Any]) -> bool:
    """Whether pandas reads these options with its C parser and UTF-8, the
    way it reads the bytes of a file named by path; anything that sends it
    to its Python parser (no engine given, a separator it cannot take,
    a callable for bad lines) keeps the text handle it expects."""
    if options.get("engine") not in (None, "c"):
        return False
    if callable(options.get("on_bad_lines")) or options.get("memory_map") or \
            options.get("compression") not in (None, "infer"):
        return False
    try:
        if codecs.lookup(options.get("encoding") or "utf-8").name != "utf-8":
            return False
    except LookupError:
        return False
    for name in ("sep", "delimiter"):
        value = options.get(name)
        if value is not None and (not isinstance(value, str) or len(value) != 1 or
                                  ord(value) > 127):
            return False
    if "sep" in options and options["sep"] is None and options.get("delimiter") is None:
        return False
    quote = options.get("quotechar")
    return quote is None or (isinstance(quote, str) and len(quote) == 1 and ord(quote) < 128)


class _CsvPart:
    """Reads one partition, (file index, start, end): the rows of its range,
    after the file's header line (the first partition's begin after it),
    with the column types the client decided for every partition, and the
    file's name in the path column when one is asked for. Dask asks it for
    fewer columns when the steps after the read use fewer (column
    projection, as with Dask's own reader), which pandas then does not
    parse at all."""

    def __init__(self, files: List[_CsvFile], options: Dict[str, Any], plan: ColumnPlan,
                 path_column: Optional[str] = None, path_dtype: Any = None,
                 enforce: bool = False, columns: Optional[List[Any]] = None) -> None:
        self.files = files
        self.options = options
        self.plan = plan
        self.path_column = path_column
        self.path_dtype = path_dtype
        self.enforce = enforce
        self._parsed = list(plan.kinds)
        self._all = self._parsed + ([path_column] if path_column is not None else [])
        self._columns = self._all if columns is None else columns

    @property
    def columns(self) -> List[Any]:
        return self._columns

    def project_columns(self, columns: Any) -> "_CsvPart":
        wanted = [column for column in self._all if column in set(columns)]
        if wanted == self._columns:
            return self
        return _CsvPart(self.files, self.options, self.plan, self.path_column,
                        self.path_dtype, self.enforce, wanted)

    def __call__(self, part: Tuple[int, ...]) -> Any:
        # (file index, start, end), and for a compressed file's range also
        # (resume_at, skip).
        index, start, end = part[:3]
        file = self.files[index]
        begin = max(start, file.data_start)
        resume = None
        if len(part) == 5:
            # Reading from `begin` instead of `start` decodes that much more
            # from the same unit or checkpoint.
            resume = (part[3], part[4] + min(begin, end) - start)
        encoding = self.options.get("encoding") or "utf-8"
        options, header = self.plan.options(self.options, file.header,
                                            lambda text: _encoded_inside(text, encoding))
        parsed = [column for column in self._columns if column in self.plan.kinds]
        projected = parsed != self._parsed
        if projected and not self.options and not self.plan.implicit_index:
            # Only with no options of the caller's: usecols would change
            # what names, index_col or their own usecols mean. With the
            # path column alone, one column still counts the rows. (The
            # text dtypes keyed by place stay right: pandas' C parser counts
            # places in the file, not among the columns it keeps.)
            options["usecols"] = parsed or self._parsed[:1]
        # pandas reads the header line, then the range, in pieces straight
        # from the file or its decoder: neither the partition nor a copy of
        # it with its header in front is ever held whole.
        if resume is not None:
            # Unbuffered: its read1 hands over the decoded pieces themselves.
            source: Any = open_compressed_range(file.path, min(begin, end), end, file.identity,
                                                resume, prefix=header)
        elif _reads_bytes(options):
            source = open_range_file(file.path, min(begin, end), end, file.identity,
                                     prefix=header)
        else:
            source = open_planned_range(file.path, min(begin, end), end, file.identity,
                                        prefix=header)
        with (_PandasBytes(source) if _reads_bytes(options) else source) as handle:
            frame = _parse(handle, options, "the rows of %r from byte %d" % (file.path, start))
        if self.enforce and list(frame.columns) != self._parsed:
            raise ValueError("the columns of %r from byte %d, %r, are not the sample's, %r"
                             % (file.path, start, list(frame.columns), self._parsed))
        if projected:
            frame = frame[parsed]
        frame = self.plan.check(frame, parsed, start, file.path)
        if self.path_column is not None and self.path_column in self._columns:
            frame[self.path_column] = pandas.Series(
                pandas.Categorical([file.label] * len(frame), dtype=self.path_dtype),
                index=frame.index)
        return frame


def _parse(handle: Any, options: Dict[str, Any], what: str) -> Any:
    """pandas.read_csv of a handle; pandas' own error where it fails, its
    message led by what was read (a file, a partition), which pandas, given
    only a handle, cannot name."""
    try:
        return pandas.read_csv(handle, **options)
    except (pandas.errors.ParserError, pandas.errors.EmptyDataError) as error:
        raise type(error)("%s: %s" % (what, error)) from error
    except ValueError as error:
        if type(error) is not ValueError:
            raise
        raise ValueError("%s: %s" % (what, error)) from error


def _plan_csv_file(name: str, count: int, options: Dict[str, Any], keywords: Dict[str, Any],
                   dialect: _loader.CsvDialectRecord,
                   planner: Optional[Callable[[str, int], Ranges]], sample_bytes: Union[int, bool],
                   sample_rows: Optional[int],
                   first: Optional[Tuple[_CsvFile, Any]] = None) -> Tuple[_CsvFile, Any, Ranges]:
    """One file's header, the rows pandas reads from its first bytes (their
    columns only after the first file), and its ranges; no rows and no
    ranges for a file with no bytes. After the `first` file (its header and
    sample), a file whose header line is the first's byte for byte, or
    whose columns are the names= given, has the first's columns: its rows
    are not parsed on the client (a glob of many files would otherwise cost
    one pandas parse of a sample each)."""
    identity = _identity(name)
    size = _content_size(name, identity)
    if not size:
        # Nothing to read, as Dask leaves an empty file out of a glob.
        return _CsvFile(name, identity, b"", 0), None, []
    ranges = plan_csv(name, count, **keywords) if planner is None else planner(name, count)
    row = _header_row(options)
    skip_blank = bool(options.get("skip_blank_lines", True))
    meta = None
    span = None
    if first is not None:
        sample = _head(name, _HEADER_PROBE_BYTES, dialect)
        span = None if row is None else _header_span(sample, dialect, row, len(sample) >= size,
                                                     skip_blank)
        if (row is None and options.get("names") is not None) or \
                (span is not None and sample[span[0]:span[1]] == first[0].header):
            meta = first[1]
    if meta is None:
        # sample=False takes the first partition, as Dask's reader does.
        limit = ranges[0][1] if sample_bytes is False and ranges else int(sample_bytes)
        head = dict(options)
        if sample_rows is not None:
            head["nrows"] = sample_rows
        while True:
            sample = _head(name, max(1, limit), dialect)
            # The empty or broken file fails here, on the client, as pandas fails.
            meta = _parse(io.BytesIO(sample), head, "the first rows of %r" % (name,))
            span = None if row is None else _header_span(sample, dialect, row,
                                                         len(sample) >= size, skip_blank)
            if row is not None and (span is None or span[1] >= limit) and \
                    size > (span[1] if span else limit):
                # As Dask's reader: a sample must hold the header and some
                # of the row after it.
                raise ValueError("the first %d bytes of %r end before a row of data after its "
                                 "header; give a larger sample= (bytes) to read_csv"
                                 % (limit, name))
            if row is None or len(meta) or len(sample) >= size:
                break
            # The sample ends inside the first row: the types come from
            # that row whole (Dask's reader parses the part of it its
            # sample holds).
            limit = 2 * max(limit, len(sample))
        if first is not None:
            meta = meta.iloc[:0]
    header, data_start = b"", 0
    if row is not None:
        if span is None:
            raise ValueError("the header row %d of %r is not in its first %d bytes"
                             % (row, name, len(sample)))
        # Every partition, the first too, is its rows after this one line:
        # what comes before the header (blank and comment lines, the rows
        # header=N passes over) is not data.
        header, data_start = sample[span[0]:span[1]], span[1]
    return _CsvFile(name, identity, header, data_start), meta, ranges


def _dask_options(path: str, lineterminator: Optional[str], storage_options: Any,
                  sample: Union[int, bool], sample_rows: Optional[int]) -> Optional[str]:
    """Dask's own arguments, checked: the line terminator pandas is given
    (a single character; "\\r\\n", which Dask takes for splitting only, is
    pandas' own default)."""
    if storage_options:
        raise ValueError("vorlane.dask.read_csv reads files by their local path, which every "
                         "worker must see; storage_options=%r has nothing to set up for %r"
                         % (storage_options, path))
    if not (sample is False or (isinstance(sample, int) and not isinstance(sample, bool) and
                                sample > 0)):
        raise ValueError("sample=%r: give a number of bytes, or False for the first partition"
                         % (sample,))
    if sample_rows is not None and (isinstance(sample_rows, bool) or
                                    not isinstance(sample_rows, int) or sample_rows < 1):
        raise ValueError("sample_rows=%r: give a number of rows" % (sample_rows,))
    if lineterminator is None or lineterminator == "\r\n":
        return None
    return lineterminator


def read_csv(path: Union[PathArg, Sequence[PathArg]], partitions: Optional[int] = None,
             planner: Optional[Callable[[str, int], Ranges]] = None,
             blocksize: Optional[Union[int, float, str]] = "default",
             include_path_column: Union[bool, str] = False, *,
             lineterminator: Optional[str] = None, compression: Any = "infer",
             sample: Union[int, bool] = _SAMPLE_BYTES, sample_rows: Optional[int] = None,
             enforce: bool = False, assume_missing: bool = False, storage_options: Any = None,
             **pandas_kwargs: Any) -> DataFrame:
    """A DataFrame of a CSV file, of the files a glob matches (sorted) or of
    a list of files, in file order, in partitions of whole records read by
    pandas with `pandas_kwargs`: `partitions` in all, nearly equal and
    shared among the files by size (at least one each non-empty file), or
    as many as Dask's reader makes for `blocksize` (the whole blocks of
    each file, at least one; an int, or a string like "64 MiB"; None for
    one per file; by default Dask's default). Fewer for a tiny file; an
    empty file has none. `include_path_column` (True for "path", or a name)
    adds a categorical column of each row's file, passed through
    converters[name] when one is given, as Dask's reader does.

    Dask's arguments keep their meaning: the column types come from the
    first `sample` bytes of the first file (False: its first partition),
    from its first `sample_rows` rows when given; `assume_missing` reads
    integer columns the caller gave no dtype for as floats; `enforce`
    fails a partition whose columns are not the sample's; `compression`
    names the file's format or "infer" (gzip, BGZF and zstd files are read
    in real partitions; their format is told from their first bytes);
    `lineterminator` is pandas' one, and "\\r\\n" its default;
    `storage_options` has nothing to set up for a local path.

    Each file's header line is found once on the client where pandas finds
    it (after blank lines and comment lines, row N with header=N; none with
    header=None or names=) and given to each of its partitions. The column
    types are decided once: text columns are read as text in every
    partition (an index column too), a first row with more fields than
    the header makes the first fields the index in every partition, as it
    does for the whole file, and categories are not known until computed.
    Every file must have the first's columns. The rows, in order, are those
    of ``pandas.read_csv(path, **pandas_kwargs)`` of each file; like Dask's
    own reader, each partition numbers its rows from 0. A partition whose
    values pandas would read as another type than the sample's fails,
    naming the dtype= that reads them alike. Options that count rows from
    the start or the end of the file (skiprows, skipfooter, nrows) are
    refused.
    The default plan ends partitions only where pandas ends a record, in
    the dialect of `pandas_kwargs` (sep or delimiter, quotechar, quoting,
    escapechar, doublequote, comment, lineterminator, or dialect): a quoted
    or escaped line end stays inside its record, a quote inside an
    unquoted field is data, and quoting=csv.QUOTE_NONE cuts at line ends.
    What no byte-wise scan can follow is refused with ValueError saying
    why: a separator of several characters (a regular expression to
    pandas) or none (sniffed), delim_whitespace, skipinitialspace, or a
    character of several bytes in the file's encoding.
    `planner(path, partitions)` gives other ranges.
    """
    names = _expand(path)
    options = dict(pandas_kwargs)
    terminator = _dask_options(names[0], lineterminator, storage_options, sample, sample_rows)
    if terminator is not None:
        options["lineterminator"] = terminator
    if compression != "infer":
        options["compression"] = compression
    for name in names:
        _check_options(name, options)
    # Partitions reach pandas decoded.
    options.pop("compression", None)
    keywords = _csv_keywords(options)
    dialect = _dialect(keywords)
    if partitions is not None and blocksize != "default":
        raise ValueError("give partitions or blocksize, not both")
    counts = _counts(len(names), lambda: [_content_size(name, _identity(name)) for name in names],
                     partitions, _auto_blocksize() if blocksize == "default" else blocksize)
    path_column: Optional[str] = None
    path_converter: Optional[Callable[[str], Any]] = None
    if include_path_column:
        path_column = "path" if include_path_column is True else str(include_path_column)
        converters = options.get("converters")
        if isinstance(converters, dict) and path_column in converters:
            # Dask's meaning: the converter makes the path column's values;
            # pandas never sees a column of that name.
            converters = dict(converters)
            path_converter = converters.pop(path_column)
            options["converters"] = converters
    files: List[_CsvFile] = []
    parts: List[Tuple[int, ...]] = []
    first: Optional[Tuple[_CsvFile, Any]] = None
    for index, (name, count) in enumerate(zip(names, counts)):
        file, file_meta, ranges = _plan_csv_file(name, count, options, keywords, dialect, planner,
                                                 sample, sample_rows, first)
        files.append(file)
        if file_meta is None:
            continue
        if first is None:
            first = (file, file_meta)
        elif list(file_meta.columns) != list(first[1].columns):
            raise ValueError("the columns of %r, %r, are not those of %r, %r"
                             % (name, list(file_meta.columns), first[0].path,
                                list(first[1].columns)))
        for piece in ranges:
            resume = _resume(piece)
            parts.append((index, piece[0], piece[1]) if resume is None
                         else (index, piece[0], piece[1]) + resume)
    if first is None:
        # Every file is empty: pandas' own error, naming the first.
        _parse(io.BytesIO(b""), options, repr(names[0]))
        raise ValueError("no rows in %r" % (names[0],))
    plan = ColumnPlan(first[1], options,
                      keywords["sep"].decode(options.get("encoding") or "utf-8", "replace"),
                      options.get("lineterminator") or "\n", assume_missing)
    meta = plan.meta
    path_dtype = None
    if path_column is not None:
        if path_column in plan.kinds:
            raise ValueError("the files already have a column %r; give include_path_column "
                             "another name" % (path_column,))
        for file in files:
            file.label = path_converter(file.path) if path_converter else file.path
        read = {part[0] for part in parts}
        path_dtype = pandas.CategoricalDtype(
            sorted({file.label for index, file in enumerate(files) if index in read}))
        meta = meta.assign(**{path_column: pandas.Series([], dtype=path_dtype)})
    if not parts:
        empty: DataFrame = from_pandas(meta, npartitions=1)
        return empty
    part_options = options
    if _header_row(options) is not None and options.get("header", "infer") != "infer":
        part_options = {**options, "header": 0}
    # A blockwise layer, as Dask's own reader makes: the scheduler runs the
    # steps that follow on each partition in the same task, so partitions
    # need not travel between workers.
    part = _CsvPart(files, part_options, plan, path_column, path_dtype, enforce)
    frame = _from_map(part, parts, meta=meta, label="read-csv",
                      token=_tokenize([(file.path, file.identity) for file in files],
                                      counts, blocksize, options, parts, path_column, path_dtype,
                                      sample,
                                      sample_rows, assume_missing, enforce),
                      enforce_metadata=False)
    # meta is a DataFrame, so the result is one.
    return cast(DataFrame, frame)


def read_table(path: Union[PathArg, Sequence[PathArg]], partitions: Optional[int] = None,
               **kwargs: Any) -> DataFrame:
    """read_csv with pandas.read_table's default separator, a tab."""
    if kwargs.get("sep") is None and kwargs.get("delimiter") is None:
        kwargs["sep"] = "\t"
    return read_csv(path, partitions, **kwargs)
