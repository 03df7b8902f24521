"""One planned partition of a compressed file as a binary stream, pulled
from the library's reader as it is read.

Each read is one call into the library on the reading thread: the library
decodes just what the read asks for, straight into the caller's buffer
(readinto), or into one piece of this stream that read1 and piece() hand
out in slices. Nothing is decoded ahead and no thread is started, so a
partition of any size is read in bounded memory, and closing the stream
(or dropping it) ends its decoding at once. The library releases the GIL
while it decodes, so other threads run meanwhile.
"""

from __future__ import annotations

import ctypes
import io
import os
from typing import IO, Any, Optional, cast

from . import _loader
from ._arguments import PathArg, path_bytes
from ._compressed import CompressedRange


class PartitionStream(io.RawIOBase):
    """The output bytes of one planned partition, after `prefix` (a CSV
    file's header line), read front to back. A read that reaches the
    partition's end has had the unit holding that end checked first: a
    stream whose end is damaged raises instead of giving its last bytes."""

    # The piece read1 and piece() serve from: a TextIOWrapper asks for
    # 8 KiB at a time and pandas for 64 KiB, and one call into the library
    # per piece keeps the calls few. Made once per stream and used again, so
    # that no fresh memory is faulted in for every piece.
    _PIECE_BYTES = 256 * 1024

    def __init__(self, path: bytes, part: CompressedRange, index: Optional[bytes],
                 prefix: bytes = b"") -> None:
        super().__init__()
        self._reader: Any = None
        self._lib = _loader.library()
        self._name = os.fsdecode(path)
        self._piece: Optional[bytearray] = None
        self._piece_address: Any = None
        self._got = ctypes.c_uint64(0)
        # What is held and not yet read: the prefix first, then a slice of
        # the piece.
        self._current = memoryview(prefix)
        record = _loader.CompressedRangeRecord(part.start, part.end, part.resume_at, part.skip)
        index_bytes = index or b""
        reader = self._lib.vorlane_reader_open(path, index_bytes, len(index_bytes),
                                               ctypes.byref(record))
        if not reader:
            raise _loader.last_failure(self._lib, self._name)
        self._reader = reader

    def readable(self) -> bool:
        return True

    def _pull(self, address: Any, size: int) -> int:
        """Up to `size` more bytes of the partition into `address`; fewer
        only at its end."""
        if self._reader is None:
            raise ValueError("I/O operation on closed file")
        if self._lib.vorlane_reader_read(self._reader, address, size, ctypes.byref(self._got)) != 0:
            raise _loader.last_failure(self._lib, self._name)
        return int(self._got.value)

    def readinto(self, buffer: Any) -> int:
        with memoryview(buffer) as target, target.cast("B") as out:
            if len(self._current) or not len(out):
                count = min(len(out), len(self._current))
                out[:count] = self._current[:count]
                self._current = self._current[count:]
                return count
            # Nothing held: the library writes into the caller's buffer.
            address = (ctypes.c_char * len(out)).from_buffer(out)
            try:
                return self._pull(address, len(out))
            finally:
                del address

    def read1(self, size: int = -1) -> bytes:
        """Bytes of the piece held, pulling the next piece first when none
        is: what a TextIOWrapper reading this stream directly asks for,
        with no buffer between that would copy every byte once more."""
        if not len(self._current):
            if self._piece is None:
                self._piece = bytearray(self._PIECE_BYTES)
                self._piece_address = (ctypes.c_char * self._PIECE_BYTES).from_buffer(self._piece)
            got = self._pull(self._piece_address, self._PIECE_BYTES)
            self._current = memoryview(self._piece)[:got]
        count = len(self._current) if size < 0 else min(size, len(self._current))
        data = bytes(self._current[:count])
        self._current = self._current[count:]
        return data

    def piece(self, limit: int) -> bytes:
        """At most `limit` bytes of what comes next, as a bytes object of
        their own (b"" at the end), for a reader that takes bytes objects
        rather than filling a buffer."""
        return self.read1(limit)

    def close(self) -> None:
        if self._reader is not None:
            self._lib.vorlane_reader_close(self._reader)
            self._reader = None
        self._current = memoryview(b"")
        super().close()


def open_compressed(path: PathArg, part: CompressedRange, index: Optional[bytes]) -> io.BufferedReader:
    """One planned partition's output as a buffered binary file, decoded as
    it is read."""
    return io.BufferedReader(PartitionStream(path_bytes(path), part, index), 1 << 18)


def open_compressed_pieces(path: PathArg, part: CompressedRange, index: Optional[bytes],
                           prefix: bytes = b"") -> IO[bytes]:
    """`prefix`, then one planned partition's output, decoded as it is read,
    unbuffered: its read1 gives the decoded pieces themselves, for a
    TextIOWrapper (which buffers what it decodes) to read without a copy
    between, and its piece(limit) gives them as bytes objects of at most
    `limit` bytes."""
    # A raw stream with read1 is all a TextIOWrapper uses of a binary file.
    return cast(IO[bytes], PartitionStream(path_bytes(path), part, index, prefix))
