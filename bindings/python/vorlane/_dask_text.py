"""vorlane.dask.read_text: a Bag of a file's records in exact partitions."""

from __future__ import annotations

import io
from typing import Callable, Iterator, List, Optional, Sequence, Tuple, Union

# Dask's public names only, so that a newer Dask, which may move its
# modules about, does not break the package. Its packages re-export these
# names without listing them in __all__, which mypy --strict does not take
# for an export: hence the ignores.
import dask.bag as _bag
from dask.bag import Bag  # type: ignore[attr-defined]
from dask.base import tokenize as _dask_tokenize

from ._arguments import PathArg, delimiter_bytes
from ._dask_files import (_content_size, _counts, _encoded_inside, _expand, _identity, _resume,
                          plan_lines)
from ._ranges import FileIdentity, open_compressed_range, open_planned_range, read_planned_range

# Dask's helpers without annotations, with the types they give.
_tokenize: Callable[..., str] = _dask_tokenize
_bag_from_sequence: Callable[..., Bag] = _bag.from_sequence  # type: ignore[attr-defined]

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
    if partitions is not None and blocksize is not None:
        raise ValueError("give partitions or blocksize, not both")
    counts = _counts(len(names), lambda: [_content_size(name, identity)
                                          for name, identity in zip(names, identities)],
                     partitions, blocksize)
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
