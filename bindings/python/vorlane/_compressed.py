"""Compressed files (gzip, BGZF, zstd): their format, their index and its
cache, partitions in uncompressed coordinates, and the decoding of one.

A gzip file that is not BGZF, and a zstd file whose frames do not record
their size, are planned through an index the library makes in one
decompressing pass. The index is kept in a cache folder
($XDG_CACHE_HOME/vorlane, else ~/.cache/vorlane), one file per file
identity (device, inode, size, modification time), so a changed file gets
a new index and the library refuses an index of another file.
"""

from __future__ import annotations

import ctypes
import mmap
import os
import tempfile
import threading
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple, Union

from . import _loader
from ._arguments import PathArg, path_bytes, path_text, u64
from ._errors import VorlaneError

FORMATS = {0: "plain", 1: "gzip", 2: "bgzf", 3: "zstd"}

# True: the default cache folder; a path: that folder; False: no cache (the
# index is made in memory each time it is needed).
IndexCache = Union[bool, str, "os.PathLike[str]", None]

_memo_lock = threading.Lock()
# (path bytes, identity) -> index bytes, so that a worker process reading
# many partitions of one file loads (or builds) its index once.
_memo: Dict[Tuple[bytes, Tuple[int, int, int, int]], Optional[bytes]] = {}


class CompressedRange(Tuple[int, int]):
    """A partition of a compressed file: a (start, end) pair of uncompressed
    offsets, like the ranges of a plain file, which also carries where
    decoding starts for it (``resume_at``, the compressed offset of its unit
    or checkpoint) and how many output bytes come before ``start`` there
    (``skip``)."""

    resume_at: int
    skip: int

    def __new__(cls, start: int, end: int, resume_at: int, skip: int) -> "CompressedRange":
        self = tuple.__new__(cls, (start, end))
        self.resume_at = resume_at
        self.skip = skip
        return self

    @property
    def start(self) -> int:
        return int(self[0])

    @property
    def end(self) -> int:
        return int(self[1])

    def __reduce__(self) -> Any:
        return (CompressedRange, (self[0], self[1], self.resume_at, self.skip))

    def __repr__(self) -> str:
        return "CompressedRange(%d, %d, resume_at=%d, skip=%d)" % (self[0], self[1],
                                                                     self.resume_at, self.skip)


def _supported(lib: Any) -> bool:
    return _loader.has_function(lib, "vorlane_compressed_format")


def file_format(path: PathArg) -> Tuple[str, bool]:
    """(format, needs_index): "plain", "gzip", "bgzf" or "zstd", from the
    file's first bytes, and whether planning it needs an index. xz, bzip2,
    lz4 and zip files raise VorlaneError naming the format."""
    lib = _loader.library()
    if not _supported(lib):
        return "plain", False
    fmt = ctypes.c_int32(0)
    needs = ctypes.c_int32(0)
    if lib.vorlane_compressed_format(path_bytes(path), ctypes.byref(fmt), ctypes.byref(needs)):
        raise _loader.last_failure(lib, path_text(path))
    return FORMATS[fmt.value], bool(needs.value)


class FormatInfo(NamedTuple):
    """What a file's headers tell before anything is decoded: its format,
    whether planning it needs an index, and whether it can be cut into more
    than one partition at all (not a zstd file of a single frame)."""
    format: str
    needs_index: bool
    can_be_cut: bool


def format_info(path: PathArg) -> FormatInfo:
    """The FormatInfo of a file, from the library's format query (from an
    older library, which has none, as file_format tells, taken as one that
    can be cut: that library refuses a single frame only once planning)."""
    lib = _loader.library()
    if not _loader.has_function(lib, "vorlane_compressed_info"):
        fmt, needs = file_format(path)
        return FormatInfo(fmt, needs, True)
    info = _loader.CompressedInfoRecord(ctypes.sizeof(_loader.CompressedInfoRecord), 0, 0, 0)
    if lib.vorlane_compressed_info(path_bytes(path), ctypes.byref(info)):
        raise _loader.last_failure(lib, path_text(path))
    return FormatInfo(FORMATS[info.format], bool(info.needs_index), bool(info.can_be_cut))


def build_index(path: PathArg, spacing: int = 0,
                progress: Optional[Callable[[int, int], None]] = None) -> bytes:
    """The index of a gzip or zstd file, made in one decompressing pass:
    bytes to keep and pass back. `spacing` is the output between gzip
    checkpoints (0: 4 MiB). `progress(done, total)` is told the compressed
    bytes read so far."""
    lib = _loader.library()
    pieces: List[bytes] = []

    def sink(_context: Any, data: Any, length: int) -> int:
        pieces.append(ctypes.string_at(data, length))
        return 0

    def told(_context: Any, done: int, total: int) -> None:
        if progress is not None:
            progress(int(done), int(total))

    sink_fn = _loader.SINK(sink)
    progress_fn = _loader.PROGRESS(told)
    if lib.vorlane_build_index(path_bytes(path), u64("spacing", spacing), progress_fn, None,
                               sink_fn, None):
        raise _loader.last_failure(lib, path_text(path))
    return b"".join(pieces)


def default_cache_dir() -> str:
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "vorlane")


def _identity(path: PathArg) -> Tuple[int, int, int, int]:
    info = os.stat(path_bytes(path))
    return (info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns)


def index_for(path: PathArg, index_cache: IndexCache = True) -> Optional[bytes]:
    """The index planning `path` needs, or None when it needs none: from
    this process's memory, else from the cache folder, else built (and then
    stored there). An entry the library refuses is built again."""
    # Looked up first: whether a zstd file needs an index takes a read of
    # its frame headers, which a worker reading many partitions of one
    # file makes once. (A path that cannot be examined fails below, as
    # file_format fails.)
    try:
        key: Optional[Tuple[bytes, Tuple[int, int, int, int]]] = (path_bytes(path),
                                                                  _identity(path))
    except OSError:
        key = None
    with _memo_lock:
        if key is not None and key in _memo:
            return _memo[key]
    fmt, needed = file_format(path)
    if not needed:
        if fmt != "plain" and key is not None:
            with _memo_lock:
                _memo[key] = None
        return None
    identity = _identity(path)
    key = (path_bytes(path), identity)
    folder: Optional[str] = None
    if index_cache is True or index_cache is None:
        folder = default_cache_dir()
    elif index_cache is not False:
        folder = os.fspath(index_cache)
    entry = None
    index: Optional[bytes] = None
    if folder is not None:
        entry = os.path.join(folder, "%x-%x-%x-%x.%s.index" % (identity + (fmt,)))
        try:
            with open(entry, "rb") as cached:
                index = cached.read()
        except OSError:
            index = None
        if index is not None and not _index_fits(path, index):
            index = None
    if index is None:
        index = build_index(path)
        if entry is not None and folder is not None:
            _store(folder, entry, identity, index)
    with _memo_lock:
        _memo[key] = index
    return index


def _index_fits(path: PathArg, index: bytes) -> bool:
    """Whether the library takes `index` for `path` (a whole plan of one
    partition is the cheapest call that checks it)."""
    lib = _loader.library()
    record = _loader.CompressedRangeRecord()
    count = ctypes.c_uint64(0)
    rc = lib.vorlane_plan_compressed_ranges(path_bytes(path), index, len(index), 1, b"\n", 1,
                                            ctypes.byref(record), 1, ctypes.byref(count))
    return bool(rc == 0)


def _store(folder: str, entry: str, identity: Tuple[int, int, int, int], index: bytes) -> None:
    """Writes the entry whole or not at all (a temporary file renamed over
    it), and removes the entries of older versions of the same file. A cache
    that cannot be written is no failure: the index is rebuilt next time."""
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
        handle, temporary = tempfile.mkstemp(dir=folder, prefix=".index-")
        try:
            with os.fdopen(handle, "wb") as out:
                out.write(index)
            os.replace(temporary, entry)
        except BaseException:
            os.unlink(temporary)
            raise
        same_file = "%x-%x-" % identity[:2]
        for name in os.listdir(folder):
            full = os.path.join(folder, name)
            if name.startswith(same_file) and full != entry:
                os.unlink(full)
    except OSError:
        pass


# Up to this many partitions the array of n entries is made without asking
# how long the output is: at most 2 MiB of address space, whose pages cost
# memory only as the planner writes them.
_SMALL_PLAN = 1 << 16


def _range_array(count: int) -> Any:
    """An array of count ranges (count >= 1) whose pages cost memory only
    once the planner writes them: ctypes writes zeros over every page of its
    own arrays, while an anonymous mapping comes zeroed from the system. The
    array keeps the mapping alive."""
    buffer = mmap.mmap(-1, count * ctypes.sizeof(_loader.CompressedRangeRecord))
    return (_loader.CompressedRangeRecord * count).from_buffer(buffer)


def _output_length(raw: bytes, index: bytes) -> int:
    """The output's length: the one range of a plan of one partition, which
    the headers or the index give without decoding anything."""
    lib = _loader.library()
    record = _loader.CompressedRangeRecord()
    count = ctypes.c_uint64(0)
    if lib.vorlane_plan_compressed_ranges(raw, index, len(index), 1, b"\n", 1, ctypes.byref(record), 1,
                                          ctypes.byref(count)) != 0:
        raise _loader.last_failure(lib, os.fsdecode(raw))
    return int(record.end) if count.value else 0


def plan_compressed(path: PathArg, n: int, delimiter: bytes, dialect: Optional[Any],
                    index: Optional[bytes]) -> List[CompressedRange]:
    """The partitions of a compressed (or plain) file: cut just after
    `delimiter`, or where a CSV reader of `dialect` ends a record."""
    lib = _loader.library()
    raw = path_bytes(path)
    n = u64("n", n, minimum=1)
    count = ctypes.c_uint64(0)
    index_bytes = index or b""
    # No plan has more ranges than n or than the output has bytes, so an
    # array of that many holds it and the planner runs once: a CSV plan
    # decodes the output up to its last boundary, and a first call that only
    # counted would decode it twice. Where the length cannot be had, the
    # planner itself says why.
    capacity = n
    if n > _SMALL_PLAN:
        try:
            capacity = min(n, _output_length(raw, index_bytes))
        except (OSError, VorlaneError):
            capacity = _SMALL_PLAN
    # Only a file that changed since its length was taken asks for more
    # (-2, with the count it needs); a few rounds settle one that keeps
    # changing.
    for _ in range(4):
        ranges = _range_array(max(1, capacity))
        if dialect is not None:
            rc = lib.vorlane_plan_compressed_csv_ranges(raw, index_bytes, len(index_bytes), n,
                                                        ctypes.byref(dialect), ranges, capacity,
                                                        ctypes.byref(count))
        else:
            rc = lib.vorlane_plan_compressed_ranges(raw, index_bytes, len(index_bytes), n,
                                                    delimiter, len(delimiter), ranges, capacity,
                                                    ctypes.byref(count))
        if rc == 0:
            return [CompressedRange(int(r.start), int(r.end), int(r.resume_at), int(r.skip))
                    for r in ranges[:count.value]]
        if rc != -2:
            raise _loader.last_failure(lib, path_text(path))
        capacity = count.value
    raise VorlaneError("the file kept changing while it was planned", path_text(path))


def read_compressed(path: PathArg, part: CompressedRange, index: Optional[bytes]) -> bytes:
    """The output bytes of one planned partition."""
    lib = _loader.library()
    length = part.end - part.start
    buffer = bytearray(length)
    record = _loader.CompressedRangeRecord(part.start, part.end, part.resume_at, part.skip)
    written = ctypes.c_uint64(0)
    address = (ctypes.c_char * max(1, length)).from_buffer(buffer) if length else None
    index_bytes = index or b""
    rc = lib.vorlane_read_compressed_range(path_bytes(path), index_bytes, len(index_bytes),
                                           ctypes.byref(record), address, length,
                                           ctypes.byref(written))
    del address
    if rc != 0:
        raise _loader.last_failure(lib, path_text(path))
    # A bytearray: bytes(buffer) would copy a partition that may be large.
    return buffer
