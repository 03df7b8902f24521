"""A chunk as a binary file object, for parsers that read files."""

from __future__ import annotations

import io
from typing import Any, Optional


class ChunkReader(io.RawIOBase):
    """A read-only, seekable binary file over one chunk of a mapped file.

    Reads copy only what is asked for, straight from the mapping; the chunk
    is never copied whole. The reader holds its chunk's view, so it stays
    valid after its file is closed; closing the reader releases the view.
    """

    def __init__(self, view: memoryview) -> None:
        super().__init__()
        self._view: Optional[memoryview] = view
        self._position = 0

    def _chunk(self) -> memoryview:
        view = self._view
        if view is None:
            raise ValueError("I/O operation on closed vorlane chunk reader")
        return view

    # -- io.RawIOBase --

    def readable(self) -> bool:
        self._chunk()
        return True

    def seekable(self) -> bool:
        self._chunk()
        return True

    def readinto(self, buffer: Any) -> int:
        view = self._chunk()
        with memoryview(buffer) as target, target.cast("B") as out:
            start = min(self._position, len(view))
            count = min(len(out), len(view) - start)
            out[:count] = view[start:start + count]
        self._position = start + count
        return count

    def readall(self) -> bytes:
        view = self._chunk()
        start = min(self._position, len(view))
        self._position = len(view)
        return bytes(view[start:])

    def readline(self, size: Optional[int] = -1) -> bytes:
        view = self._chunk()
        start = min(self._position, len(view))
        limit = len(view) if size is None or size < 0 else min(len(view), start + size)
        # Look for the line feed in growing steps, copying about as much as
        # the line is long.
        end = start
        step = 256
        while end < limit:
            stop = min(limit, end + step)
            found = bytes(view[end:stop]).find(b"\n")
            if found >= 0:
                end += found + 1
                break
            end = stop
            step *= 2
        self._position = end
        return bytes(view[start:end])

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        view = self._chunk()
        if whence == io.SEEK_SET:
            base = 0
        elif whence == io.SEEK_CUR:
            base = self._position
        elif whence == io.SEEK_END:
            base = len(view)
        else:
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % (whence,))
        position = base + offset
        if position < 0:
            raise ValueError("negative seek position %d" % position)
        self._position = position
        return position

    def tell(self) -> int:
        self._chunk()
        return self._position

    def close(self) -> None:
        view, self._view = self._view, None
        if view is not None:
            try:
                view.release()
            except BufferError:
                pass  # something still reads from it; it goes when that does
        super().close()

    # -- extras of a file over memory --

    def getbuffer(self) -> memoryview:
        """A read-only view of the whole chunk (as io.BytesIO.getbuffer)."""
        return self._chunk()[:]

    def __repr__(self) -> str:
        if self._view is None:
            return "<vorlane.ChunkReader closed>"
        return "<vorlane.ChunkReader %d bytes at %d>" % (len(self._view), self._position)
