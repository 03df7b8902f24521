"""An open, mapped file, its chunk plan, and the views over its chunks.

Lifetime: a chunk view (or a reader) borrows the library's mapping. Closing
the file ends its planning and lookups at once, but the mapping itself is
released only when the file is closed AND its last view or reader is gone,
so a view can never point into unmapped memory, and ``close()`` (or leaving
a ``with`` block) never fails because views are still alive.
"""

from __future__ import annotations

import ctypes
import operator
import threading
import weakref
from typing import Any, Callable, Iterator, List, Optional, Tuple, Union, overload

from . import _loader
from ._arguments import PathArg, BytesLike, U64_LIMIT, delimiter_bytes, path_bytes, path_text, u64
from ._dialect import DEFAULT_QUOTE, DEFAULT_SEP, CsvArg, csv_rule
from ._errors import VorlaneError
from ._compressed import IndexCache, file_format
from ._compressed_file import CompressedFile
from ._reader import ChunkReader


class _Handle:
    """Owns one library handle and so the mapping. Counts the exporters
    (the buffers views are made from) alive over it and frees the handle
    once it is closed and the count is zero."""

    def __init__(self, lib: Any, pointer: int) -> None:
        self.lib = lib
        self.pointer: Optional[int] = pointer
        self._lock = threading.RLock()  # re-entered when a view dies during a call
        self._exports = 0
        self._closing = False

    def borrow(self, exporter: object) -> None:
        """Counts `exporter` until it is destroyed."""
        with self._lock:
            self._exports += 1
        # The finalizer holds the handle (not the reverse), so no cycle keeps
        # anything alive; at interpreter exit it stays silent, since views may
        # still be read by other exit handlers.
        done = weakref.finalize(exporter, self._returned)
        done.atexit = False

    def _returned(self) -> None:
        with self._lock:
            self._exports -= 1
            if self._closing and self._exports == 0:
                self._free()

    @property
    def live_exports(self) -> int:
        return self._exports

    def close(self) -> None:
        with self._lock:
            self._closing = True
            if self._exports == 0:
                self._free()

    def _free(self) -> None:
        pointer, self.pointer = self.pointer, None
        if pointer is not None:
            self.lib.vorlane_free(pointer)


def open(path: PathArg, index_cache: IndexCache = True  # noqa: A001 - like io.open
         ) -> "Union[MappedFile, CompressedFile]":
    """Opens and maps a file read-only; returns a MappedFile. A gzip, BGZF
    or zstd file (told by its first bytes) gives a CompressedFile instead,
    planned in uncompressed coordinates; `index_cache` is where the index
    of a file that needs one is kept (see plan_partition_ranges).

    Raises the OSError of the system's errno (FileNotFoundError,
    IsADirectoryError, PermissionError, ...) when the file cannot be opened
    or mapped, and VorlaneError for the compressed formats not read (xz,
    bzip2, lz4, zip).
    """
    try:
        fmt = file_format(path)[0]
    except OSError:
        fmt = "plain"  # MappedFile raises it, as for every path
    if fmt != "plain":
        return CompressedFile(path, fmt, index_cache)
    return MappedFile(path)


class MappedFile:
    """An open, mapped file and its current chunk plan.

    The planning methods return the chunk count and replace the plan; a
    failed call raises and keeps the previous plan. ``len(f)`` is the chunk
    count; ``f[i]``, ``f[a:b]`` and iteration give chunks as read-only
    memoryviews into the mapping; ``f.reader(i)`` gives chunk i as a binary
    file object; ``f.ranges()`` the chunks' (start, end) offsets. The file may
    be used from several threads; calls on it take turns.

    ``close()`` (and leaving ``with``) ends the use of the file at once and
    never raises; views and readers taken from it stay valid, and the
    mapping is released when the last of them is gone.
    """

    def __init__(self, path: PathArg) -> None:
        if getattr(self, "_handle", None) is not None:
            raise RuntimeError("MappedFile is already open")
        lib = _loader.library()
        raw = path_bytes(path)
        name = path_text(path)
        pointer = lib.vorlane_open(raw)
        if not pointer:
            raise _loader.last_failure(lib, name)
        handle = _Handle(lib, pointer)
        self._name = name
        self._lock = threading.RLock()
        self._count = 0
        # A fixed plan of one chunk as large as possible is the whole file:
        # its length is the file's, at no cost. The handle keeps that plan
        # until the first planning call, but len(self) is 0 until then.
        self._size = 0
        if lib.vorlane_scan_fixed(pointer, U64_LIMIT - 1) == 1:
            whole = _loader.ChunkViewRecord()
            if lib.vorlane_get_chunk(pointer, 0, ctypes.byref(whole)) != 0:
                error = _loader.last_failure(lib, name)
                handle.close()
                raise error
            self._size = int(whole.len)
        self._handle: Optional[_Handle] = handle

    # -- life --

    def _open_handle(self) -> _Handle:
        handle = self._handle
        if handle is None:
            raise ValueError("I/O operation on closed vorlane file")
        return handle

    def close(self) -> None:
        """Closes the file. Views and readers taken from it stay valid; the
        mapping is released once the last of them is gone. Never raises;
        closing a closed file does nothing."""
        with self._lock:
            handle, self._handle = self._handle, None
        if handle is not None:
            handle.close()

    @property
    def closed(self) -> bool:
        return self._handle is None

    @property
    def name(self) -> str:
        """The path the file was opened with."""
        return self._name

    @property
    def size(self) -> int:
        """The file's length in bytes."""
        self._open_handle()
        return self._size

    def __enter__(self) -> "MappedFile":
        self._open_handle()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            try:
                self.close()
            except Exception:
                pass  # interpreter shutdown

    def __reduce_ex__(self, protocol: Any) -> Any:
        # A copy would share the handle; a mapping cannot cross a process.
        raise TypeError("a vorlane MappedFile cannot be copied or pickled; "
                        "pass (path, start, end) and use vorlane.read_range instead")

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else "%d chunks" % self._count
        return "<vorlane.MappedFile %r, %s>" % (self._name, state)

    # -- planning --

    def _plan(self, call: Callable[[Any, int], Any]) -> int:
        with self._lock:
            handle = self._open_handle()
            assert handle.pointer is not None
            count = int(call(handle.lib, handle.pointer))
            if count == 0:
                text = _loader.last_error(handle.lib)
                if text:
                    raise VorlaneError(text, self._name)
            self._count = count
            return count

    def scan(self, target_size: int, delimiter: BytesLike = b"\n") -> int:
        """Plans chunks that each pass over target_size bytes and then run to
        just after the next delimiter (one byte or a pattern). A target size
        of 0 is taken as 1. Returns the chunk count."""
        target = u64("target_size", target_size)
        delim = delimiter_bytes(delimiter)
        if len(delim) == 1:
            return self._plan(lambda lib, h: lib.vorlane_scan_chunks_ex(h, target, delim[0]))
        return self._plan(
            lambda lib, h: lib.vorlane_scan_chunks_pattern(h, target, delim, len(delim)))

    def scan_fixed(self, size: int) -> int:
        """Plans chunks of exactly size bytes, the last holding the rest. A
        size of 0 is taken as 1."""
        size = u64("size", size)
        return self._plan(lambda lib, h: lib.vorlane_scan_fixed(h, size))

    def partition(self, n: int, delimiter: BytesLike = b"\n", csv: CsvArg = False,
                  quote: Optional[BytesLike] = DEFAULT_QUOTE, sep: BytesLike = DEFAULT_SEP,
                  escape: Optional[BytesLike] = None, comment: Optional[BytesLike] = None,
                  doublequote: bool = True, lineterminator: Optional[BytesLike] = None) -> int:
        """Plans n (at least 1) nearly equal partitions ending just after a
        delimiter; fewer come back when records are longer than a partition.

        With csv=True the partitions end only where Python's csv.reader and
        pandas.read_csv end a record, so the partitions' parses, in order,
        are the whole file's parse. The dialect: sep (the field delimiter),
        quote (None: quotes are data, as with csv.QUOTE_NONE), escape (makes
        the next byte data, line ends included), comment (the rest of the
        line is a comment, as pandas' comment=), doublequote ("" inside
        quotes is a quote) and lineterminator (the one byte that ends
        records, as pandas' lineterminator=; by default LF, CRLF and a lone
        CR do), each one byte. csv= may also be a csv.Dialect or the name of
        a registered one ("excel-tab"), which then gives the delimiter,
        quote, escape and doublequote; comment and lineterminator still come
        from the keywords. csv="rfc4180" keeps the first CSV rule: a line
        feed ends a record when an even number of quote bytes comes before
        it, which is exact only for well-formed RFC 4180 files. delimiter
        must stay b"\n" with any CSV rule. A dialect the library refuses
        (bytes that collide, CR or LF as a field byte) raises ValueError with
        its message."""
        n = u64("n", n, minimum=1)
        delim = delimiter_bytes(delimiter)
        rule = csv_rule(csv, quote, sep, escape, comment, doublequote, lineterminator)
        if rule is not None:
            if delim != b"\n":
                raise ValueError("csv cuts at CSV record ends; delimiter=%r cannot be given "
                                 "with it" % (delim,))
            if rule.dialect is not None:
                dialect = ctypes.byref(rule.dialect)
                return self._plan(lambda lib, h: lib.vorlane_partition_csv_dialect(h, n, dialect))
            q = rule.parity_quote
            return self._plan(lambda lib, h: lib.vorlane_partition_csv(h, n, q))
        if len(delim) == 1:
            return self._plan(lambda lib, h: lib.vorlane_partition_records(h, n, delim[0]))
        return self._plan(
            lambda lib, h: lib.vorlane_partition_records_pattern(h, n, delim, len(delim)))

    # -- chunks --

    def __len__(self) -> int:
        self._open_handle()
        return self._count

    def _chunk(self, handle: _Handle, index: int) -> Tuple[int, int]:
        """(address, length) of chunk `index` of the current plan; the caller
        holds the lock."""
        view = _loader.ChunkViewRecord()
        if handle.lib.vorlane_get_chunk(handle.pointer, index, ctypes.byref(view)) != 0:
            raise VorlaneError(_loader.last_error(handle.lib), self._name)
        return int(view.data or 0), int(view.len)

    def _normalise_index(self, index: int) -> int:
        index = operator.index(index)
        if index < 0:
            index += self._count
        if not 0 <= index < self._count:
            raise IndexError("chunk index out of range (the plan has %d chunks)" % self._count)
        return index

    def _view(self, handle: _Handle, index: int) -> memoryview:
        address, length = self._chunk(handle, index)
        if length == 0:
            return memoryview(b"")
        # The exporter: a ctypes array over the chunk's bytes in the mapping.
        # The handle counts it until it is destroyed, which happens only
        # after the last view made from it is released.
        exporter = (ctypes.c_char * length).from_address(address)
        handle.borrow(exporter)
        # The mapping is read-only: hand out only a read-only view, and
        # release the writable ones used to build it at once.
        whole = memoryview(exporter)
        as_bytes = whole.cast("B")
        readonly = as_bytes.toreadonly()
        as_bytes.release()
        whole.release()
        return readonly

    @overload
    def __getitem__(self, index: int) -> memoryview: ...

    @overload
    def __getitem__(self, index: slice) -> List[memoryview]: ...

    def __getitem__(self, index: Union[int, slice]) -> Union[memoryview, List[memoryview]]:
        with self._lock:
            handle = self._open_handle()
            if isinstance(index, slice):
                return [self._view(handle, i) for i in range(*index.indices(self._count))]
            return self._view(handle, self._normalise_index(index))

    def __iter__(self) -> Iterator[memoryview]:
        index = 0
        while True:
            with self._lock:
                if index >= len(self):
                    return
                chunk = self[index]
            yield chunk
            index += 1

    def reader(self, index: int) -> ChunkReader:
        """Chunk `index` as a seekable, read-only binary file object (an
        io.RawIOBase) that reads straight from the mapping, for parsers that
        take files: ``csv.reader(io.TextIOWrapper(f.reader(i)))``,
        ``pandas.read_csv(f.reader(i))``. It stays valid after the file is
        closed, until it is closed itself."""
        return ChunkReader(self[index])

    def ranges(self) -> List[Tuple[int, int]]:
        """The current plan as a list of (start, end) byte offsets."""
        with self._lock:
            handle = self._open_handle()
            lib = handle.lib
            record = _loader.ByteRangeRecord()
            result = []
            for index in range(self._count):
                if lib.vorlane_get_range(handle.pointer, index, ctypes.byref(record)) != 0:
                    raise _loader.last_failure(lib, self._name)
                result.append((int(record.start), int(record.end)))
            return result
