"""vorlane.open of a compressed file: its partitions planned in uncompressed
coordinates, and each one decoded on demand."""

from __future__ import annotations

import io
import os
import threading
from typing import Iterator, List, Optional

from ._arguments import BytesLike, PathArg, delimiter_bytes, path_bytes, path_text
from ._compressed import (CompressedRange, IndexCache, format_info, index_for, plan_compressed,
                          read_compressed)
from ._compressed_stream import open_compressed
from ._dialect import DEFAULT_QUOTE, DEFAULT_SEP, CsvArg, compressed_dialect, csv_rule


class CompressedFile:
    """A gzip, BGZF or zstd file and its current partition plan, in
    uncompressed coordinates (what vorlane.open gives for such a file).

    ``partition`` plans as MappedFile.partition does, over the file's
    output; ``len(f)`` is the partition count; ``f[i]`` (a read-only
    memoryview of the whole partition) and iteration give a partition's
    bytes, decoded when asked for, and ``f.reader(i)`` a binary file object
    decoded as it is read: only the partition's unit or checkpoint on is
    decompressed. ``f.ranges()`` gives the CompressedRange of each partition.
    Nothing stays open between calls; close() only ends the use of the
    object.
    """

    def __init__(self, path: PathArg, fmt: str, index_cache: IndexCache = True) -> None:
        self._raw = path_bytes(path)
        self._name = path_text(path)
        self.format = fmt
        self._index_cache = index_cache
        self._index: Optional[bytes] = None
        self._index_loaded = False
        self._ranges: List[CompressedRange] = []
        self._closed = False
        self._lock = threading.RLock()

    @property
    def name(self) -> str:
        return self._name

    @property
    def closed(self) -> bool:
        return self._closed

    def _check(self) -> None:
        if self._closed:
            raise ValueError("I/O operation on closed vorlane file")

    def _index_bytes(self) -> Optional[bytes]:
        if not self._index_loaded:
            self._index = index_for(self._raw, self._index_cache)
            self._index_loaded = True
        return self._index

    @property
    def size(self) -> int:
        """The uncompressed length."""
        with self._lock:
            self._check()
            whole = plan_compressed(self._raw, 1, b"\n", None, self._index_bytes())
            return whole[0].end if whole else 0

    def partition(self, n: int, delimiter: BytesLike = b"\n", csv: CsvArg = False,
                  quote: Optional[BytesLike] = DEFAULT_QUOTE, sep: BytesLike = DEFAULT_SEP,
                  escape: Optional[BytesLike] = None, comment: Optional[BytesLike] = None,
                  doublequote: bool = True, lineterminator: Optional[BytesLike] = None) -> int:
        """Plans n partitions of the output, each ending just after
        `delimiter` (or, with csv, where a CSV reader ends a record: this
        decodes the file from the start up to the last split point).
        Returns the partition count."""
        delim = delimiter_bytes(delimiter)
        rule = csv_rule(csv, quote, sep, escape, comment, doublequote, lineterminator)
        if rule is not None and delim != b"\n":
            raise ValueError("csv cuts at CSV record ends; delimiter=%r cannot be given with it"
                             % (delim,))
        dialect = compressed_dialect(rule, os.fsdecode(self._raw))
        with self._lock:
            self._check()
            # A file that cannot be cut is refused by the planner, from its
            # headers: no index is made for it in vain.
            index = self._index_bytes() if n == 1 or format_info(self._raw).can_be_cut else None
            self._ranges = plan_compressed(self._raw, n, delim, dialect, index)
            return len(self._ranges)

    def ranges(self) -> List[CompressedRange]:
        with self._lock:
            self._check()
            return list(self._ranges)

    def __len__(self) -> int:
        return len(self._ranges)

    def _part(self, index: int) -> CompressedRange:
        # Called with the lock held: the handle checked open, the index
        # counted from the end when negative, as a sequence does.
        self._check()
        if index < 0:
            index += len(self._ranges)
        if not 0 <= index < len(self._ranges):
            raise IndexError("partition index out of range")
        return self._ranges[index]

    def _decode(self, index: int) -> bytes:
        with self._lock:
            return read_compressed(self._raw, self._part(index), self._index_bytes())

    def __getitem__(self, index: int) -> memoryview:
        return memoryview(self._decode(index)).toreadonly()

    def __iter__(self) -> Iterator[memoryview]:
        for i in range(len(self._ranges)):
            yield self[i]

    def reader(self, index: int) -> io.BufferedReader:
        """Partition `index` as a binary file object, decoded as it is read
        (in bounded memory, whatever the partition's size)."""
        with self._lock:
            return open_compressed(self._raw, self._part(index), self._index_bytes())

    def close(self) -> None:
        self._closed = True

    def __enter__(self) -> "CompressedFile":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "%d partitions" % len(self._ranges)
        return "<vorlane.CompressedFile %r %s, %s>" % (self._name, self.format, state)
