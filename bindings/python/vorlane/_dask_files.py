"""What both Dask readers do alike on the client: the files a path, a glob
or a list names, how many partitions each is planned in, and the plans."""

from __future__ import annotations

import codecs
import errno
import glob
import os
from typing import Any, Callable, List, Optional, Sequence, Tuple, Union

from dask.utils import parse_bytes as _dask_parse_bytes

from ._arguments import PathArg, path_bytes, u64
from ._compressed import CompressedRange, file_format
from ._ranges import FileIdentity, identity_of, plan_partition_ranges, stat_path

Ranges = List[Tuple[int, int]]
# Dask's helper without annotations, with the type it gives.
_parse_bytes: Callable[[str], int] = _dask_parse_bytes
# Dask's read_csv plans blocks of at most 64 MB by default.
DEFAULT_CSV_BLOCKSIZE = 64_000_000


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


def _auto_blocksize() -> int:
    """The block size Dask's read_csv takes by default: a tenth of the
    memory of each core, at most 64 MB (64 MB where the memory is not
    known)."""
    try:
        import psutil  # type: ignore[import]
        memory, cores = int(psutil.virtual_memory().total), int(psutil.cpu_count() or 1)
    except Exception:  # psutil missing or unable to tell
        return DEFAULT_CSV_BLOCKSIZE
    return min(DEFAULT_CSV_BLOCKSIZE, memory // cores // 10)


def _block_bytes(blocksize: Union[int, float, str]) -> int:
    """A blocksize as Dask takes it: bytes (a whole float too, as 25e6), or
    a string like "64 MiB"."""
    value: Any = _parse_bytes(blocksize) if isinstance(blocksize, str) else blocksize
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    return u64("blocksize", value, minimum=1)


def _counts(files: int, size_of: Callable[[], List[int]], partitions: Optional[int],
            blocksize: Optional[Union[int, float, str]]) -> List[int]:
    """How many partitions each of `files` files is planned in, as many as
    Dask's readers make from the same arguments: `partitions` in all,
    shared by size (one at least for each non-empty file), or for a
    `blocksize` (bytes, or Dask's strings like "64 MiB") the whole blocks
    in each file, one at least, as Dask cuts it (a file of 2.5 blocks is
    two partitions, not three); `blocksize` None is one partition per
    file. An empty file has no records, so no partition. `size_of()` gives
    the files' sizes, asked for only when the counts depend on them (a
    compressed file's takes a pass over its headers or index)."""
    if partitions is not None:
        partitions = u64("partitions", partitions, minimum=1)
        if files == 1:
            return [partitions]
        sizes = size_of()
        total = sum(sizes) or 1
        shares = [size * partitions / total for size in sizes]
        counts = [max(1, int(share)) if size else 0 for size, share in zip(sizes, shares)]
        # The partitions left go to the files whose share lost most.
        order = sorted((i for i in range(len(sizes)) if sizes[i]),
                       key=lambda i: counts[i] - shares[i])
        for i in order[:max(0, partitions - sum(counts))]:
            counts[i] += 1
        return counts
    if blocksize is None:
        return [1] * files
    size_of_block = _block_bytes(blocksize)
    return [max(1, size // size_of_block) if size else 0 for size in size_of()]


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


def _encoded_inside(text: str, encoding: str) -> bytes:
    """`text` as its bytes past the start of a file in `encoding`: without
    the byte order mark some encodings (utf-8-sig, utf-16) put first."""
    encoder = codecs.getincrementalencoder(encoding)()
    encoder.encode("")
    return encoder.encode(text)


