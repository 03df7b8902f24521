"""Files and jobs beyond one machine: read a file into a Dask collection in
exactly the partitions asked for, each ending on a record boundary.

    import vorlane.dask

    lines = vorlane.dask.read_text("big.log", 64)      # dask.bag.Bag of lines
    frame = vorlane.dask.read_csv("big.csv", 64)       # dask.dataframe.DataFrame
    frame.groupby("key").sum().compute()

Planning runs on the client with positional reads (bounded memory, fine on
network filesystems), reading only around each split point. Only
(path, start, end) and the reading options travel to the workers, which
read their range with positional reads; nothing mapped crosses a process.
The path must name the same file on every worker (a shared filesystem, or
one machine).

gzip, BGZF and zstd files are read in real partitions too: planned in
uncompressed coordinates on the client, each worker decoding only its own
partition from the unit (BGZF block, zstd frame) or index checkpoint before
it. The index of a gzip file (or of a zstd file whose frames lack their
size) is made once on the client and kept in the cache folder
($XDG_CACHE_HOME/vorlane), where the workers find it by the file's
identity (a worker that does not find it makes it once per process).
"""

from __future__ import annotations

import codecs
import csv
import ctypes
import errno
import glob
import io
import os
from typing import (Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union,
                    cast)

import pandas  # type: ignore[import]
# Dask's public names only, so that a newer Dask, which may move its
# modules about, does not break the package. Its packages re-export these
# names without listing them in __all__, which mypy --strict does not take
# for an export: hence the ignores.
import dask.bag as _bag
import dask.dataframe as _dataframe
from dask.bag import Bag  # type: ignore[attr-defined]
from dask.base import tokenize as _dask_tokenize
from dask.dataframe import DataFrame, from_pandas  # type: ignore[attr-defined]
from dask.utils import parse_bytes as _dask_parse_bytes

from . import _loader
from ._arguments import PathArg, delimiter_bytes, path_bytes, u64
from ._dialect import csv_rule
from ._compressed import CompressedRange, file_format
from ._ranges import (FileIdentity, identity_of, open_compressed_range, open_planned_range,
                      open_range_file, plan_partition_ranges, read_compressed_range, read_planned_range,
                      read_range, stat_path)

Ranges = List[Tuple[int, int]]
# Dask's helpers without annotations, with the types they give.
_tokenize: Callable[..., str] = _dask_tokenize
_bag_from_sequence: Callable[..., Bag] = _bag.from_sequence  # type: ignore[attr-defined]
_from_map: Callable[..., Any] = _dataframe.from_map  # type: ignore[attr-defined]
_parse_bytes: Callable[[str], int] = _dask_parse_bytes
# Dask's read_csv plans blocks of at most 64 MB by default.
DEFAULT_CSV_BLOCKSIZE = 64_000_000

__all__ = ["read_text", "read_csv", "plan_lines", "plan_csv"]


# ---- Planning (on the client) --------------------------------------------

def plan_lines(path: str, partitions: int, delimiter: bytes = b"\n") -> Ranges:
    """The (start, end) ranges of `partitions` nearly equal partitions, each
    ending just after `delimiter`, planned with positional reads."""
    return plan_partition_ranges(path, partitions, delimiter, source="pread")


def plan_csv(path: str, partitions: int, **dialect: Any) -> Ranges:
    """The ranges read_csv cuts a CSV file into: whole records, ending
    where pandas and Python's csv.reader end them (a line end inside a
    quoted field, or escaped, never ends a partition). `dialect` takes the
    CSV keywords of vorlane.plan_partition_ranges (sep, quote, escape,
    comment, doublequote, lineterminator; bytes). Reads the file once up to
    the last split point with positional reads, in bounded memory."""
    return plan_partition_ranges(path, partitions, source="pread", csv=True, **dialect)


def _absolute(path: PathArg) -> str:
    # Workers may run in another directory than the client.
    raw = os.fspath(path)
    return os.path.abspath(raw if isinstance(raw, str) else os.fsdecode(raw))


def _expand(paths: Union[PathArg, Sequence[PathArg]]) -> List[str]:
    """The files a path, a glob or a list of them names, in order: a glob's
    matches sorted (as Dask's readers sort them), a list as given. A name
    that exists is taken as it is, though it holds glob characters."""
    given = [paths] if isinstance(paths, (str, bytes, os.PathLike)) else list(paths)
    if not given:
        raise ValueError("no paths given")
    names: List[str] = []
    for one in given:
        name = _absolute(one)
        if glob.has_magic(name) and not os.path.lexists(name):
            matches = sorted(glob.glob(name))
            if not matches:
                raise FileNotFoundError(errno.ENOENT, "no file matches the pattern", name)
            names.extend(matches)
        else:
            names.append(name)
    return names


def _counts(files: int, size_of: Callable[[], List[int]], partitions: Optional[int],
            blocksize: Optional[Union[int, str]], default_blocksize: Optional[int]) -> List[int]:
    """How many partitions each of `files` files is planned in: `partitions`
    in all, shared by size (one at least for each file, so never fewer than
    the files), or one per `blocksize` bytes of each file (which takes
    Dask's strings, like "64 MiB"); with neither, `default_blocksize`, or
    one partition per file when that is None. `size_of()` gives the files'
    sizes, asked for only when the counts depend on them (a compressed
    file's takes a pass over its headers or index)."""
    if partitions is not None and blocksize is not None:
        raise ValueError("give partitions or blocksize, not both")
    if partitions is not None:
        partitions = u64("partitions", partitions, minimum=1)
        if files == 1:
            return [partitions]
        sizes = size_of()
        total = sum(sizes) or 1
        shares = [size * partitions / total for size in sizes]
        counts = [max(1, int(share)) for share in shares]
        # The partitions left go to the files whose share lost most.
        order = sorted(range(len(sizes)), key=lambda i: counts[i] - shares[i])
        for i in order[:max(0, partitions - sum(counts))]:
            counts[i] += 1
        return counts
    if blocksize is None:
        if default_blocksize is None:
            return [1] * files
        blocksize = default_blocksize
    size_of_block = _parse_bytes(blocksize) if isinstance(blocksize, str) else blocksize
    size_of_block = u64("blocksize", size_of_block, minimum=1)
    return [max(1, -(-size // size_of_block)) for size in size_of()]


def _identity(path: str) -> FileIdentity:
    # Taken before planning: a file that changes while it is planned, or
    # before a worker reads it, fails on the worker rather than giving
    # records cut where the old file's records ended.
    return identity_of(stat_path(path_bytes(path)))


def _resume(part: Tuple[int, int]) -> Optional[Tuple[int, int]]:
    """Where decoding starts for a compressed file's range; None for a
    plain file's."""
    if isinstance(part, CompressedRange):
        return (part.resume_at, part.skip)
    return None


def _content_size(path: str, identity: FileIdentity) -> int:
    """The bytes partitions are counted in: the file's size, or for a
    compressed file its uncompressed length (from its headers or index)."""
    if file_format(path)[0] == "plain":
        return identity[0]
    whole = plan_partition_ranges(path, 1, source="pread")
    return whole[0][1] if whole else 0


# ---- read_text ----------------------------------------------------------

def _text_records(path: str, identity: FileIdentity, start: int, end: int, delimiter: bytes,
                  encoding: str, errors: str,
                  resume: Optional[Tuple[int, int]] = None) -> Iterator[str]:
    """The records of one range, each with its delimiter (the last one may
    have none, at the end of the file), as they are read."""
    separator = delimiter.decode(encoding, errors)
    if separator == "\n":
        # Read and split into lines in pieces, decoded in C ("\n" is the
        # one newline TextIOWrapper neither translates nor splits other text
        # at): a step that takes the lines one by one, as count does, never
        # has the partition whole in memory, as bytes or as a list.
        stream = open_planned_range(path, start, end, identity) if resume is None \
            else open_compressed_range(path, start, end, identity, resume)
        with stream, io.TextIOWrapper(stream, encoding=encoding, errors=errors,
                                      newline="\n") as lines:
            yield from lines
        return
    text = read_planned_range(path, start, end, identity, resume).decode(encoding, errors)
    pieces = text.split(separator)
    yield from (piece + separator for piece in pieces[:-1])
    if pieces[-1]:
        yield pieces[-1]


class _TextPart:
    """One partition of read_text, as the callable of its task: the task is
    ``(list, (part,))``, so the partition is a list wherever it is kept, and
    Dask's optimizer, which drops such a list where the next step takes any
    iterable (a count, a map), hands that step the records as they are
    read, in the same task: what Dask's own reader does with one file."""

    def __init__(self, path: str, identity: FileIdentity, start: int, end: int,
                 delimiter: bytes, encoding: str, errors: str,
                 resume: Optional[Tuple[int, int]]) -> None:
        self.args = (path, identity, start, end, delimiter, encoding, errors, resume)

    def __call__(self) -> Iterator[str]:
        return _text_records(*self.args)


def read_text(path: Union[PathArg, Sequence[PathArg]], partitions: Optional[int] = None,
              delimiter: Union[bytes, str] = b"\n", encoding: str = "utf-8",
              errors: str = "strict", blocksize: Optional[Union[int, str]] = None) -> Bag:
    """A Bag of the records of a file, of the files a glob matches (sorted)
    or of a list of files, in file order, delimiter kept. `partitions` in
    all, nearly equal and shared among the files by size (at least one
    each), or one partition per `blocksize` bytes of each file (an int, or
    a string like "64 MiB"); with neither, one per file, as with Dask.
    Fewer when records are longer than a partition; one empty partition
    when there are no records. With a line feed, the records are the ones
    ``dask.bag.read_text(path, linedelimiter="\\n")`` gives; with any
    delimiter, they are the files' bytes, decoded, with nothing
    translated.

    As with Dask's own reader of a whole file, the steps that follow in the
    same task (count, map, filter, a function given to map_partitions) take
    each partition's records as they are read, an iterator, so that a
    partition is never held whole; a partition computed or persisted is a
    list."""
    names = _expand(path)
    delim = (_encoded_inside(delimiter, encoding) if isinstance(delimiter, str)
             else delimiter_bytes(delimiter))
    identities = [_identity(name) for name in names]
    counts = _counts(len(names), lambda: [_content_size(name, identity)
                                          for name, identity in zip(names, identities)],
                     partitions, blocksize, None)
    parts: List[_TextPart] = []
    for name, identity, count in zip(names, identities, counts):
        parts.extend(_TextPart(name, identity, part[0], part[1], delim, encoding, errors,
                               _resume(part))
                     for part in plan_lines(name, count, delim))
    if not parts:
        return _bag_from_sequence([], npartitions=1)
    # A changed file gives new task names, so no result of the old one is
    # taken for it.
    key = "vorlane-read-text-" + _tokenize([part.args for part in parts])
    graph = {(key, i): (list, (part,)) for i, part in enumerate(parts)}
    return Bag(graph, key, len(parts))


# ---- read_csv -----------------------------------------------------------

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
_SAMPLE_BYTES = 256 * 1024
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


def _encoded_inside(text: str, encoding: str) -> bytes:
    """`text` as its bytes past the start of a file in `encoding`: without
    the byte order mark some encodings (utf-8-sig, utf-16) put first."""
    encoder = codecs.getincrementalencoder(encoding)()
    encoder.encode("")
    return encoder.encode(text)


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
                 keywords: Dict[str, Any], skip_blank_lines: bool) -> Optional[Tuple[int, int]]:
    """Where the header row lies in the sample: the records are walked by
    the library's rule, and, as pandas does with skip_blank_lines, the
    blank ones (nothing but spaces or tabs) and those starting with the
    comment byte are not counted. None when the sample ends first."""
    buffer = ctypes.create_string_buffer(sample, len(sample))
    address = ctypes.addressof(buffer)
    comment = keywords.get("comment")
    end_byte = keywords.get("lineterminator") or b"\n"
    kept = b"" if keywords["sep"] in b" \t" else b" \t"
    position = 0
    while position < len(sample):
        rest = len(sample) - position
        first = _record_ends(ctypes.c_char_p(address + position), dialect, length=rest)[0]
        end = position + (first or rest)
        record = sample[position:end]
        if position == 0 and record.startswith(b"\xef\xbb\xbf"):
            record = record[3:]  # pandas drops a byte-order mark
        body = record.rstrip(b"\r\n" if end_byte == b"\n" else end_byte)
        skipped = skip_blank_lines and (
            not body.strip(kept) or (comment is not None and body.startswith(comment)))
        if not skipped:
            if row == 0:
                return position, end
            row -= 1
        position = end
    return None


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


def _text_dtypes(meta: Any, options: Dict[str, Any]) -> Dict[Any, Any]:
    """dtype= for the columns the sample shows as text: read as text in every
    partition, so that a later "004" stays "004" rather than becoming 4. The
    caller's own dtype= and converters= win for their columns; a dtype= that
    is not a mapping already fixes every column."""
    given = options.get("dtype")
    if given is not None and not isinstance(given, dict):
        return {}
    taken = set(given or ()) | set(options.get("converters") or ())
    return {column: object for column in meta.columns
            if meta[column].dtype == object and column not in taken}


def _coerce(frame: Any, dtypes: Dict[str, Any], start: int, path: str) -> Any:
    """The partition with the sample's column types where pandas reading the
    whole file would give them too; a clear error where a partition holds
    values the sample's type cannot (pandas would then read the column as
    another type, which the partitions before did not)."""
    wrong = []
    for column, wanted in dtypes.items():
        have = frame[column].dtype
        if have == wanted:
            continue
        if (pandas.api.types.is_float_dtype(wanted) and pandas.api.types.is_integer_dtype(have)) \
                or len(frame) == 0:
            # Whole numbers in a float column are the floats pandas reads.
            frame[column] = frame[column].astype(wanted)
        else:
            wrong.append((column, wanted, have))
    if wrong:
        raise ValueError(
            "the rows of %r from byte %d have other column types than the file's first rows "
            "(%s); pass dtype=%r to read these columns alike in every partition"
            % (path, start, "; ".join("%s: %s in the sample, %s here" % item for item in wrong),
               {column: str(have) for column, _, have in wrong}))
    return frame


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
    with the sample's text columns read as text, and the file's name in the
    path column when one is asked for. Dask asks it for fewer columns when
    the steps after the read use fewer (column projection, as with Dask's
    own reader), which pandas then does not parse at all."""

    def __init__(self, files: List[_CsvFile], options: Dict[str, Any],
                 dtypes: Dict[str, Any], text: Dict[Any, Any],
                 path_column: Optional[str] = None, path_dtype: Any = None,
                 columns: Optional[List[Any]] = None) -> None:
        self.files = files
        self.options = options
        self.dtypes = dtypes
        self.text = text
        self.path_column = path_column
        self.path_dtype = path_dtype
        self._all = list(dtypes) + ([path_column] if path_column is not None else [])
        self._columns = self._all if columns is None else columns

    @property
    def columns(self) -> List[Any]:
        return self._columns

    def project_columns(self, columns: Any) -> "_CsvPart":
        wanted = [column for column in self._all if column in set(columns)]
        if wanted == self._columns:
            return self
        return _CsvPart(self.files, self.options, self.dtypes, self.text, self.path_column,
                        self.path_dtype, wanted)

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
        options = dict(self.options)
        parsed = [column for column in self._columns if column in self.dtypes]
        projected = parsed != list(self.dtypes)
        if projected and not self.options:
            # Only with no options of the caller's: usecols would change
            # what names, index_col or their own usecols mean. With the
            # path column alone, one column still counts the rows.
            options["usecols"] = parsed or list(self.dtypes)[:1]
        if self.text:
            options["dtype"] = {**self.text, **(options.get("dtype") or {})}
        # pandas reads the header line, then the range, in pieces straight
        # from the file or its decoder: neither the partition nor a copy of
        # it with its header in front is ever held whole.
        if resume is not None:
            # Unbuffered: its read1 hands over the decoded pieces themselves.
            source: Any = open_compressed_range(file.path, min(begin, end), end, file.identity,
                                                resume, prefix=file.header)
        elif _reads_bytes(options):
            source = open_range_file(file.path, min(begin, end), end, file.identity,
                                     prefix=file.header)
        else:
            source = open_planned_range(file.path, min(begin, end), end, file.identity,
                                        prefix=file.header)
        with (_PandasBytes(source) if _reads_bytes(options) else source) as handle:
            frame = pandas.read_csv(handle, **options)
        if projected:
            frame = frame[parsed]
        frame = _coerce(frame, {column: self.dtypes[column] for column in parsed}, start,
                        file.path)
        if self.path_column is not None and self.path_column in self._columns:
            frame[self.path_column] = pandas.Series(
                pandas.Categorical([file.path] * len(frame), dtype=self.path_dtype),
                index=frame.index)
        return frame


def _plan_csv_file(name: str, count: int, options: Dict[str, Any], keywords: Dict[str, Any],
                   dialect: _loader.CsvDialectRecord,
                   planner: Optional[Callable[[str, int], Ranges]],
                   first: Optional[Tuple[_CsvFile, Any]] = None) -> Tuple[_CsvFile, Any, Ranges]:
    """One file's header, its columns as pandas reads its first rows, and
    its ranges. After the `first` file (its header and columns), a file
    whose header line is the first's byte for byte, or whose columns are
    the names= given, has the first's columns: its rows are not parsed on
    the client (a glob of many files would otherwise cost one pandas parse
    of a sample each)."""
    identity = _identity(name)
    row = _header_row(options)
    skip_blank = bool(options.get("skip_blank_lines", True))
    meta = None
    span = None
    if first is not None:
        sample = _head(name, _HEADER_PROBE_BYTES, dialect)
        span = None if row is None else _header_span(sample, dialect, row, keywords, skip_blank)
        if (row is None and options.get("names") is not None) or \
                (span is not None and sample[span[0]:span[1]] == first[0].header):
            meta = first[1]
    if meta is None:
        sample = _head(name, _SAMPLE_BYTES, dialect)
        # The empty or broken file fails here, on the client, as pandas fails.
        meta = pandas.read_csv(io.BytesIO(sample), **options).iloc[:0]
        span = None if row is None else _header_span(sample, dialect, row, keywords, skip_blank)
    header, data_start = b"", 0
    if row is not None:
        if span is None:
            raise ValueError("the header row %d of %r is not in its first %d bytes"
                             % (row, name, len(sample)))
        # Every partition, the first too, is its rows after this one line:
        # what comes before the header (blank and comment lines, the rows
        # header=N passes over) is not data.
        header, data_start = sample[span[0]:span[1]], span[1]
    ranges = plan_csv(name, count, **keywords) if planner is None else planner(name, count)
    return _CsvFile(name, identity, header, data_start), meta, ranges


def read_csv(path: Union[PathArg, Sequence[PathArg]], partitions: Optional[int] = None,
             planner: Optional[Callable[[str, int], Ranges]] = None,
             blocksize: Optional[Union[int, str]] = None,
             include_path_column: Union[bool, str] = False,
             **pandas_kwargs: Any) -> DataFrame:
    """A DataFrame of a CSV file, of the files a glob matches (sorted) or of
    a list of files, in file order, in partitions of whole records read by
    pandas with `pandas_kwargs`: `partitions` in all, nearly equal and
    shared among the files by size (at least one each; fewer for a tiny
    file), or one per `blocksize` bytes of each file (an int, or a string
    like "64 MiB"); with neither, blocks of 64 MB as with Dask's reader.
    `include_path_column` (True for "path", or a name) adds a categorical
    column of each row's file, as Dask's reader does.

    Each file's header line is found once on the client where pandas finds
    it (after blank lines and comment lines, row N with header=N; none with
    header=None or names=) and given to each of its partitions; the column
    types come from the first file's first rows, as with
    ``dask.dataframe.read_csv``, and every file must have the first's
    columns. The rows, in order, are those of
    ``pandas.read_csv(path, **pandas_kwargs)`` of each file; like Dask's own
    reader, each partition numbers its rows from 0. Options that count rows
    from the start or the end of the file (skiprows, skipfooter, nrows) are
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
    for name in names:
        _check_options(name, options)
    # Partitions reach pandas decoded.
    options.pop("compression", None)
    keywords = _csv_keywords(options)
    dialect = _dialect(keywords)
    counts = _counts(len(names), lambda: [_content_size(name, _identity(name)) for name in names],
                     partitions, blocksize, DEFAULT_CSV_BLOCKSIZE)
    files: List[_CsvFile] = []
    parts: List[Tuple[int, ...]] = []
    meta = None
    for index, (name, count) in enumerate(zip(names, counts)):
        file, file_meta, ranges = _plan_csv_file(name, count, options, keywords, dialect, planner,
                                                 None if meta is None else (files[0], meta))
        if meta is None:
            meta = file_meta
        elif list(file_meta.columns) != list(meta.columns):
            raise ValueError("the columns of %r, %r, are not those of %r, %r"
                             % (name, list(file_meta.columns), names[0], list(meta.columns)))
        files.append(file)
        for piece in ranges:
            resume = _resume(piece)
            parts.append((index, piece[0], piece[1]) if resume is None
                         else (index, piece[0], piece[1]) + resume)
    assert meta is not None
    dtypes = {column: meta[column].dtype for column in meta.columns}
    text = _text_dtypes(meta, options)
    path_column: Optional[str] = None
    path_dtype = None
    if include_path_column:
        path_column = "path" if include_path_column is True else str(include_path_column)
        if path_column in dtypes:
            raise ValueError("the files already have a column %r; give include_path_column "
                             "another name" % (path_column,))
        path_dtype = pandas.CategoricalDtype(list(dict.fromkeys(names)))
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
    part = _CsvPart(files, part_options, dtypes, text, path_column, path_dtype)
    frame = _from_map(part, parts, meta=meta, label="vorlane-read-csv",
                      token=_tokenize([(file.path, file.identity) for file in files],
                                      counts, options, parts, path_column),
                      enforce_metadata=False)
    # meta is a DataFrame, so the result is one.
    return cast(DataFrame, frame)
