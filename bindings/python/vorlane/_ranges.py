"""Planning straight from a path, and reading one planned range back: what
a client and its workers need, with nothing held open in between."""

from __future__ import annotations

import ctypes
import io
import mmap
import os
import stat
from typing import IO, Any, Callable, List, Optional, Tuple, TypeVar

from . import _loader
from ._arguments import BytesLike, PathArg, delimiter_bytes, path_bytes, path_text, u64
from ._dialect import DEFAULT_QUOTE, DEFAULT_SEP, CsvArg, compressed_dialect, csv_rule
from ._compressed import (CompressedRange, FormatInfo, IndexCache, format_info, index_for,
                          plan_compressed, read_compressed)
from ._compressed_stream import open_compressed_pieces
from ._errors import VorlaneError

SOURCE_MODES = {"mmap": 0, "windowed": 1, "pread": 2}
MIN_WINDOW = 64 * 1024

_T = TypeVar("_T")


def _as_library_resolves(raw: bytes, call: Callable[[bytes], _T]) -> _T:
    """call(name) on the file the library opens for raw: the bytes as given,
    and only when no file has that name, the name with ill-formed UTF-8
    replaced by U+FFFD (Python's "replace" handler substitutes maximal
    subparts, as the library does). A failure is that of the last name
    tried, as in the library, with the path as given for its filename."""
    try:
        try:
            return call(raw)
        except FileNotFoundError:
            replaced = raw.decode("utf-8", "replace").encode("utf-8")
            if replaced == raw:
                raise
            return call(replaced)
    except OSError as e:
        raise OSError(e.errno, e.strerror, os.fsdecode(raw)) from None


def open_path(raw: bytes, flags: int = 0) -> int:
    """A read-only descriptor on the file the library would plan for raw."""
    return _as_library_resolves(raw, lambda name: os.open(name,
                                                          os.O_RDONLY | os.O_CLOEXEC | flags))


def stat_path(raw: bytes) -> os.stat_result:
    """os.stat of the file the library would plan for raw."""
    return _as_library_resolves(raw, os.stat)


def _range_array(count: int) -> Any:
    """An array of count ranges (count >= 1) whose pages cost memory only
    once the planner writes them: ctypes writes zeros over every page of its
    own arrays, while an anonymous mapping comes zeroed from the system. The
    array keeps the mapping alive."""
    buffer = mmap.mmap(-1, count * ctypes.sizeof(_loader.ByteRangeRecord))
    return (_loader.ByteRangeRecord * count).from_buffer(buffer)


def plan_partition_ranges(path: PathArg, n: int, delimiter: BytesLike = b"\n",
                          source: str = "mmap",
                          window_bytes: int = 1 << 20, csv: CsvArg = False,
                          quote: Optional[BytesLike] = DEFAULT_QUOTE,
                          sep: BytesLike = DEFAULT_SEP, escape: Optional[BytesLike] = None,
                          comment: Optional[BytesLike] = None, doublequote: bool = True,
                          lineterminator: Optional[BytesLike] = None,
                          index_cache: IndexCache = True) -> List[Tuple[int, int]]:
    """Plans n (at least 1) delimiter-aligned partitions straight from a path,
    reading only around each split point; returns a list of (start, end).

    source is "mmap" (map the file whole), "windowed" (map one view of
    window_bytes, at least 64 KiB, at a time) or "pread" (positional reads:
    bounded memory, and fine on network filesystems). Nothing stays open
    afterwards. A file that cannot be opened or read raises the OSError of
    its errno.

    With csv (True, a csv.Dialect or its name, or "rfc4180") the partitions
    end only at CSV record ends, as MappedFile.partition cuts them with the
    same keywords: the file is read once from the start up to the last split
    point, in bounded memory with "windowed" and "pread". delimiter must
    then stay b"\n".

    A gzip, BGZF or zstd file (told by its first bytes) is planned in
    uncompressed coordinates: the ranges are CompressedRange pairs, which
    also say where decoding starts for them; read them with
    read_compressed_range. A gzip file that is not BGZF, or a zstd file
    whose frames lack their size, needs an index, made once in one
    decompressing pass and kept in `index_cache` (True: $XDG_CACHE_HOME/
    vorlane; a folder; False: not kept). CSV planning decodes the file once
    from the start up to the last split point. `source` does not apply.
    """
    lib = _loader.library()
    raw = path_bytes(path)
    n = u64("n", n, minimum=1)
    delim = delimiter_bytes(delimiter)
    rule = csv_rule(csv, quote, sep, escape, comment, doublequote, lineterminator)
    if rule is not None and delim != b"\n":
        raise ValueError("csv cuts at CSV record ends; delimiter=%r cannot be given with it"
                         % (delim,))
    if source not in SOURCE_MODES:
        raise ValueError("source must be 'mmap', 'windowed' or 'pread', not %r" % (source,))
    mode = SOURCE_MODES[source]
    try:
        info = format_info(raw)
    except OSError:
        info = FormatInfo("plain", False, True)  # the planner below says why, as for every path
    if info.format != "plain":
        dialect = compressed_dialect(rule, os.fsdecode(raw))
        # A file that cannot be cut is refused by the planner, from its
        # headers: no index is made for it in vain.
        index = index_for(raw, index_cache) if n == 1 or info.can_be_cut else None
        compressed: List[Tuple[int, int]] = list(plan_compressed(raw, n, delim, dialect, index))
        return compressed
    window = u64("window_bytes", window_bytes, minimum=MIN_WINDOW if mode == 1 else 0)

    # No plan has more ranges than n or than the file has bytes, so an array
    # of that many holds it and the planner runs once: a CSV plan reads the
    # file up to its last boundary, and a first call that only counted would
    # read it all twice. Where even the array's address space is refused, a
    # first call without one learns the count.
    try:
        capacity = min(n, stat_path(raw).st_size)
    except OSError:
        capacity = 0  # the planner says why, as it says it for every path
    ranges: Optional[Any] = None
    if capacity:
        try:
            ranges = _range_array(capacity)
        except (MemoryError, OSError):
            capacity = 0
    count = ctypes.c_uint64(0)
    # Only a file that grew since its size was taken asks for more (-2, with
    # the count it needs); a few rounds settle one that keeps growing.
    for _ in range(4):
        if rule is not None and rule.dialect is not None:
            rc = lib.vorlane_plan_csv_dialect_ranges(raw, n, ctypes.byref(rule.dialect), mode,
                                                     window, ranges, capacity, ctypes.byref(count))
        elif rule is not None:
            rc = lib.vorlane_plan_csv_ranges(raw, n, rule.parity_quote, mode, window, ranges,
                                             capacity, ctypes.byref(count))
        else:
            rc = lib.vorlane_plan_partition_ranges(raw, n, delim, len(delim), mode, window,
                                                   ranges, capacity, ctypes.byref(count))
        if rc == 0:
            if ranges is None:
                return []
            return [(int(ranges[i].start), int(ranges[i].end)) for i in range(count.value)]
        if rc != -2:
            raise _loader.last_failure(lib, path_text(path))
        capacity = count.value
        ranges = _range_array(capacity)
    raise VorlaneError("the file kept changing while it was planned", path_text(path))


FileIdentity = Tuple[int, int, int]


def identity_of(info: os.stat_result) -> FileIdentity:
    """What tells a file from the one planned under the same name: its size,
    modification time and inode (not the device, which differs between the
    machines that mount one network filesystem)."""
    return (info.st_size, info.st_mtime_ns, info.st_ino)


def _not_regular(raw: bytes, name: str) -> Optional[Exception]:
    """The library's own failure for a path that is not a regular file (a
    pipe cannot be read at an offset, a directory is not read at all), or
    None where the library plans the file as empty."""
    try:
        plan_partition_ranges(raw, 1, source="pread")
    except OSError as e:
        return OSError(e.errno, e.strerror, name)
    except VorlaneError as e:
        return VorlaneError(e.message, name)
    return None


def read_range(path: PathArg, start: int, end: int) -> bytes:
    """The bytes [start, end) of a file, read with positional reads.

    For workers handed (path, start, end) from a plan: nothing is mapped and
    nothing stays open. A range reaching past the end of the file (a file
    changed since it was planned) raises ValueError rather than returning
    fewer bytes. What is not a regular file raises the OSError the planner
    gives for it, without waiting for a writer.
    """
    return read_planned_range(path, start, end)


def read_compressed_range(path: PathArg, part: Tuple[int, int, int, int],
                          index_cache: IndexCache = True) -> bytes:
    """The uncompressed bytes of one partition of a compressed file: a
    CompressedRange from plan_partition_ranges, or its (start, end,
    resume_at, skip). Decodes only from the partition's unit or checkpoint
    on; the index, when the file needs one, comes from `index_cache` (made
    there if missing). Damaged data raises VorlaneError naming the file and
    the compressed offset."""
    record: CompressedRange
    if isinstance(part, CompressedRange):
        record = part
    else:
        start, end, resume_at, skip = part
        record = CompressedRange(start, end, resume_at, skip)
    return read_compressed(path, record, index_for(path_bytes(path), index_cache))


def open_compressed_range(path: PathArg, start: int, end: int, identity: Optional[FileIdentity],
                          resume: Tuple[int, int], prefix: bytes = b"") -> IO[bytes]:
    """The bytes `prefix`, then a planned partition of a compressed file, as
    an unbuffered binary stream decoded as it is read (for a TextIOWrapper,
    or piece() for bytes objects: see open_compressed_pieces), failing with
    ValueError when the file is not the one of `identity`. Close it, or use
    it in a with block: that ends its decoder."""
    _check_identity(path, identity)
    return open_compressed_pieces(path, CompressedRange(start, end, resume[0], resume[1]),
                                  index_for(path_bytes(path)), prefix)


def _check_identity(path: PathArg, identity: Optional[FileIdentity]) -> None:
    """Refuses a compressed file that is not the one planned: its index and
    resume points belong to that file."""
    if identity is not None and identity_of(stat_path(path_bytes(path))) != tuple(identity):
        raise ValueError("%r changed since it was planned; plan it again" % (path_text(path),))


def _open_planned(path: PathArg, start: int, end: int,
                  identity: Optional[FileIdentity]) -> Tuple[int, str]:
    """A descriptor of the file at path, open for reading [start, end), and
    the path's text; every check of read_planned_range made before a byte is
    read. The caller closes the descriptor."""
    name = path_text(path)
    raw = path_bytes(path)
    start = u64("start", start)
    end = u64("end", end)
    if end < start:
        raise ValueError("end (%d) is before start (%d)" % (end, start))
    try:
        # The name resolves as the planner resolved it, so a range it
        # planned can always be read back. Without O_NONBLOCK, opening a
        # pipe with no writer would wait for one forever.
        fd = open_path(raw, os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as e:
        raise OSError(e.errno, e.strerror, name) from None
    try:
        info = os.fstat(fd)
        size = info.st_size
        if not stat.S_ISREG(info.st_mode):
            refused = _not_regular(raw, name)
            if refused is not None:
                raise refused
            size = 0  # as the library plans it (/dev/null): empty
        if identity is not None and identity_of(info) != tuple(identity):
            raise ValueError("%r changed since it was planned (size, modification time or inode "
                             "differ: %d bytes now, %d then); plan it again"
                             % (name, info.st_size, identity[0]))
        # Checked before reading, so that a range no file could hold fails
        # as a range, not as the memory its buffer would take.
        if end > size:
            _past_end(start, end, name, size)
    except BaseException:
        os.close(fd)
        raise
    return fd, name


def _past_end(start: int, end: int, name: str, size: int) -> None:
    raise ValueError("range [%d, %d) reaches past the end of %r (%d bytes); "
                     "has the file changed since it was planned?" % (start, end, name, size))


def read_planned_range(path: PathArg, start: int, end: int,
                       identity: Optional[FileIdentity] = None,
                       resume: Optional[Tuple[int, int]] = None) -> bytes:
    """read_range, failing with ValueError when the file is not the one of
    `identity` (taken when it was planned): a file rewritten in place under
    the same name would otherwise give records cut anywhere. With `resume`
    (resume_at, skip), the range is one of a compressed file's output."""
    if resume is not None:
        _check_identity(path, identity)
        return read_compressed_range(path, (start, end, resume[0], resume[1]))
    fd, name = _open_planned(path, start, end, identity)
    try:
        # One read fills the range almost always; a short read (a signal, a
        # network filesystem) continues where it stopped.
        parts = []
        position = start
        while position < end:
            try:
                part = os.pread(fd, end - position, position)
            except OSError as e:
                raise OSError(e.errno, e.strerror, name) from None
            if not part:
                _past_end(start, end, name, os.fstat(fd).st_size)
            parts.append(part)
            position += len(part)
    finally:
        os.close(fd)
    return parts[0] if len(parts) == 1 else b"".join(parts)


class _RangeFile(io.RawIOBase):
    """[start, end) of an open file as a stream, after `prefix`: each read
    is one positional read into the caller's buffer, so a reader that takes
    the range in pieces (pandas takes 256 KiB at a time) never has the whole
    range copied into memory of its own."""

    def __init__(self, fd: int, name: str, start: int, end: int, prefix: bytes) -> None:
        super().__init__()
        self._fd = fd
        self._name = name
        self._start = start
        self._position = start
        self._end = end
        self._prefix = memoryview(prefix)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        view = memoryview(buffer).cast("B")
        if self._prefix:
            taken = min(len(view), len(self._prefix))
            view[:taken] = self._prefix[:taken]
            self._prefix = self._prefix[taken:]
            return taken
        want = min(len(view), self._end - self._position)
        if want <= 0:
            return 0
        try:
            got = os.preadv(self._fd, [view[:want]], self._position)
        except OSError as e:
            raise OSError(e.errno, e.strerror, self._name) from None
        return self._advance(got)

    def piece(self, limit: int) -> bytes:
        """At most `limit` bytes of what comes next, as a bytes object of
        their own (b"" at the end): one positional read, for a reader that
        takes bytes objects rather than filling a buffer."""
        if self._prefix:
            taken = bytes(self._prefix[:limit])
            self._prefix = self._prefix[len(taken):]
            return taken
        want = min(limit, self._end - self._position)
        if want <= 0:
            return b""
        try:
            data = os.pread(self._fd, want, self._position)
        except OSError as e:
            raise OSError(e.errno, e.strerror, self._name) from None
        self._advance(len(data))
        return data

    def _advance(self, got: int) -> int:
        # Nothing read before the range's end: the file was cut short.
        if got == 0:
            _past_end(self._start, self._end, self._name, os.fstat(self._fd).st_size)
        self._position += got
        return got

    def close(self) -> None:
        if not self.closed:
            os.close(self._fd)
        super().close()


def open_planned_range(path: PathArg, start: int, end: int,
                       identity: Optional[FileIdentity] = None,
                       prefix: bytes = b"") -> io.BufferedReader:
    """The bytes `prefix` then [start, end) of the file, as a binary stream
    to read in pieces, with the checks of read_planned_range made at once
    (a range past the end of the file, or another file than `identity`,
    fails here). Close it, or use it in a with block."""
    return io.BufferedReader(open_range_file(path, start, end, identity, prefix),
                             buffer_size=1 << 18)


def open_range_file(path: PathArg, start: int, end: int, identity: Optional[FileIdentity] = None,
                    prefix: bytes = b"") -> _RangeFile:
    """open_planned_range without its buffer: the unbuffered stream, whose
    piece() gives bytes objects of their own."""
    fd, name = _open_planned(path, start, end, identity)
    return _RangeFile(fd, name, start, end, prefix)
