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
import io
import os
import queue
import tempfile
import threading
from typing import IO, Any, Callable, Dict, List, Optional, Tuple, Union, cast

from . import _loader
from ._arguments import PathArg, path_bytes, path_text, u64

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


def plan_compressed(path: PathArg, n: int, delimiter: bytes, dialect: Optional[Any],
                    index: Optional[bytes]) -> List[CompressedRange]:
    """The partitions of a compressed (or plain) file: cut just after
    `delimiter`, or where a CSV reader of `dialect` ends a record."""
    lib = _loader.library()
    raw = path_bytes(path)
    n = u64("n", n, minimum=1)
    count = ctypes.c_uint64(0)
    index_bytes = index or b""
    capacity = n
    for _ in range(4):
        ranges = (_loader.CompressedRangeRecord * max(1, capacity))()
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
    raise _loader.last_failure(lib, path_text(path))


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


class _PartitionStream(io.RawIOBase):
    """A partition's output as a binary stream read front to back, in
    bounded memory: a thread decodes it through the library's sink into a
    few pieces, which reads take in order. Nothing of the whole partition is
    ever held at once, and decoding (which releases the GIL inside the
    library) overlaps with whatever reads the stream.

    The pieces are a fixed set of buffers, handed back and forth rather
    than made anew for each piece: a new buffer of 256 KiB is memory the
    process maps and faults in afresh (Dask's workers fix glibc's threshold
    for mapping at 128 KiB), which cost more than the decoding itself."""

    _PIECES = 8
    _PIECE_BYTES = 256 * 1024

    def __init__(self, path: bytes, part: CompressedRange, index: Optional[bytes],
                 prefix: bytes = b"") -> None:
        super().__init__()
        # Buffers the decoder may fill, and (buffer, length) pieces filled,
        # then None at the end or the failure.
        self._free: "queue.Queue[Tuple[bytearray, Any]]" = queue.Queue()
        self._filled: "queue.Queue[Union[Tuple[Tuple[bytearray, Any], int], BaseException, None]]" = \
            queue.Queue()
        self._made = 0
        self._holding: Optional[Tuple[bytearray, Any]] = None
        # `prefix` (a CSV file's header line) is read first, as a piece
        # with no buffer of the decoder's to hand back.
        self._current = memoryview(prefix)
        self._done = False
        self._stop = False
        self._thread = threading.Thread(target=self._decode, args=(path, part, index), daemon=True)
        self._thread.start()

    def _free_buffer(self) -> Tuple[bytearray, Any]:
        # Runs on the decoding thread only, so _made needs no lock.
        if self._made < self._PIECES:
            try:
                return self._free.get_nowait()
            except queue.Empty:
                self._made += 1
                buffer = bytearray(self._PIECE_BYTES)
                return buffer, (ctypes.c_char * self._PIECE_BYTES).from_buffer(buffer)
        return self._free.get()

    def _decode(self, path: bytes, part: CompressedRange, index: Optional[bytes]) -> None:
        lib = _loader.library()

        def sink(_context: Any, data: Any, length: int) -> int:
            source = ctypes.addressof(data.contents)
            done = 0
            while done < length:
                piece = self._free_buffer()
                if self._stop:
                    return 1
                count = min(length - done, self._PIECE_BYTES)
                ctypes.memmove(piece[1], source + done, count)
                self._filled.put((piece, count))
                done += count
            return 0

        sink_fn = _loader.SINK(sink)
        record = _loader.CompressedRangeRecord(part.start, part.end, part.resume_at, part.skip)
        index_bytes = index or b""
        outcome: Union[BaseException, None] = None
        if lib.vorlane_stream_compressed_range(path, index_bytes, len(index_bytes),
                                               ctypes.byref(record), sink_fn, None) and not self._stop:
            outcome = _loader.last_failure(lib, os.fsdecode(path))
        self._filled.put(outcome)

    def _give_back(self) -> None:
        """Returns the piece read to the decoder, once no view of it is left."""
        self._current.release()
        self._current = memoryview(b"")
        if self._holding is not None:
            self._free.put(self._holding)
            self._holding = None

    def readable(self) -> bool:
        return True

    def _fill(self) -> None:
        """Makes the next piece current once the one before is read."""
        while not len(self._current) and not self._done:
            self._give_back()
            piece = self._filled.get()
            if isinstance(piece, BaseException):
                self._done = True
                raise piece
            if piece is None:
                self._done = True
            else:
                self._holding = piece[0]
                self._current = memoryview(piece[0][0])[:piece[1]]

    def read1(self, size: int = -1) -> bytes:
        """Bytes of the current piece: what a TextIOWrapper reading this
        stream directly asks for, with no buffer between that would copy
        every byte once more."""
        self._fill()
        count = len(self._current) if size < 0 else min(size, len(self._current))
        data = bytes(self._current[:count])
        self._current = self._current[count:]
        return data

    def piece(self, limit: int) -> bytes:
        """At most `limit` bytes of what comes next, as a bytes object of
        their own (b"" at the end), for a reader that takes bytes objects
        rather than filling a buffer."""
        return self.read1(limit)

    def readinto(self, buffer: Any) -> int:
        self._fill()
        with memoryview(buffer) as target, target.cast("B") as out:
            count = min(len(out), len(self._current))
            out[:count] = self._current[:count]
        self._current = self._current[count:]
        return count

    def close(self) -> None:
        if not self.closed:
            self._stop = True
            # Hands every piece back, so that a decoder waiting for a free
            # one wakes, sees the stop and ends.
            self._give_back()
            while self._thread.is_alive():
                try:
                    piece = self._filled.get(timeout=0.05)
                except queue.Empty:
                    continue
                if isinstance(piece, tuple):
                    self._free.put(piece[0])
        super().close()


def open_compressed(path: PathArg, part: CompressedRange, index: Optional[bytes]) -> io.BufferedReader:
    """One planned partition's output as a buffered binary file, decoded as
    it is read."""
    return io.BufferedReader(_PartitionStream(path_bytes(path), part, index), 1 << 18)


def open_compressed_pieces(path: PathArg, part: CompressedRange, index: Optional[bytes],
                           prefix: bytes = b"") -> IO[bytes]:
    """`prefix`, then one planned partition's output, decoded as it is read,
    unbuffered: its read1 gives the decoded pieces themselves, for a
    TextIOWrapper (which buffers what it decodes) to read without a copy
    between, and its piece(limit) gives them as bytes objects of at most
    `limit` bytes."""
    # A raw stream with read1 is all a TextIOWrapper uses of a binary file.
    return cast(IO[bytes], _PartitionStream(path_bytes(path), part, index, prefix))
