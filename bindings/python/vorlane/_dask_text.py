"""vorlane.dask.read_text: a Bag of files' records in exact partitions, taking
the arguments of dask.bag.read_text."""

from __future__ import annotations

import errno
import glob
import io
import os
import re
from typing import (Any, Callable, Iterator, List, Literal, Optional, Sequence, Tuple, Union,
                    cast, overload)

# Dask's public names only, so that a newer Dask, which may move its
# modules about, does not break the package. Its packages re-export these
# names without listing them in __all__, which mypy --strict does not take
# for an export: hence the ignores.
import dask.bag as _bag
from dask.bag import Bag  # type: ignore[attr-defined]
from dask.base import tokenize as _dask_tokenize
from dask.delayed import Delayed
from dask.utils import system_encoding
from fsspec.utils import infer_compression as _fsspec_infer_compression  # type: ignore[import]

from ._arguments import PathArg, delimiter_bytes, u64
from ._compressed import file_format
from ._dask_files import _content_size, _counts, _encoded_inside, _identity, _resume, plan_lines
from ._ranges import FileIdentity, open_compressed_range, open_planned_range, read_planned_range

# Dask's helpers without annotations, with the types they give.
_tokenize: Callable[..., str] = _dask_tokenize
_bag_from_sequence: Callable[..., Bag] = _bag.from_sequence  # type: ignore[attr-defined]
# The compression Dask's reader takes a file name for ("gzip" for "x.gz").
_infer_compression: Callable[[str], Optional[str]] = _fsspec_infer_compression


class _NotGiven:
    def __repr__(self) -> str:
        return "<delimiter>"


# linedelimiter's default: the records end at `delimiter`. Not None, which
# is one of Dask's own values (universal newlines).
_NOT_GIVEN = _NotGiven()

# The record ends io.TextIOWrapper splits at itself, as its newline=: the
# lines are decoded and split in C, a piece at a time. None is universal
# newlines ("\r\n" and "\r" end lines too, each given as "\n") and "" the
# same without translating them, as with Dask's reader.
_TEXT_IO_NEWLINES = (None, "", "\n", "\r", "\r\n")

# What the library decodes in partitions, for each of Dask's compression
# names, as file_format tells it from the first bytes.
_DECODED = {"gzip": ("gzip", "bgzf"), "zstd": ("zstd",)}
_FORMAT_NAMES = {"plain": "not compressed", "gzip": "gzip", "bgzf": "gzip (BGZF)",
                 "zstd": "zstd"}
_COMPRESSION_FOR = {"plain": None, "gzip": "gzip", "bgzf": "gzip", "zstd": "zstd"}

# fsspec's protocol prefix; "file" and "local" name this machine's files.
_URL = re.compile(r"([A-Za-z][A-Za-z0-9+.\-]+)://")

# One partition's share of a file: (path, identity, start, end, resume),
# resume being where decoding starts for a compressed file's range.
_Piece = Tuple[str, FileIdentity, int, int, Optional[Tuple[int, int]]]


def _text_records(piece: _Piece, separator: Optional[str], encoding: str,
                  errors: str) -> Iterator[str]:
    """The records of one range, each with its separator (the last one may
    have none, at the end of the file), as they are read."""
    path, identity, start, end, resume = piece
    if separator in _TEXT_IO_NEWLINES:
        # Read and split into lines in pieces: a step that takes the lines
        # one by one, as count does, never has the partition whole in
        # memory, as bytes or as a list.
        stream = open_planned_range(path, start, end, identity) if resume is None \
            else open_compressed_range(path, start, end, identity, resume)
        with stream, io.TextIOWrapper(stream, encoding=encoding, errors=errors,
                                      newline=separator) as lines:
            yield from lines
        return
    assert separator is not None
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
    read, in the same task: what Dask's own reader does with one file.

    Its pieces are one range of a file, or whole files with
    files_per_partition; `shown` holds, for include_path, each piece's path
    as Dask's reader gives it beside each record (None without)."""

    def __init__(self, pieces: Sequence[_Piece], shown: Sequence[Optional[str]],
                 separator: Optional[str], encoding: str, errors: str) -> None:
        self.args = (tuple(pieces), tuple(shown), separator, encoding, errors)

    def __call__(self) -> Iterator[Union[str, Tuple[str, str]]]:
        pieces, shown, separator, encoding, errors = self.args
        for piece, path in zip(pieces, shown):
            records = _text_records(piece, separator, encoding, errors)
            if path is None:
                yield from records
            else:
                yield from ((record, path) for record in records)


def _shown(one: PathArg) -> str:
    """A path as Dask's reader of local files gives it with include_path:
    a "file://" taken off, "~" expanded, a relative path put after the
    working directory and a "/", and nothing else changed (a "./" stays)."""
    raw = os.fspath(one)
    text = raw if isinstance(raw, str) else os.fsdecode(raw)
    url = _URL.match(text)
    if url:
        if url.group(1) not in ("file", "local"):
            raise ValueError("vorlane.dask.read_text reads files by their path on this machine "
                             "(or on a filesystem every worker mounts), not %r: the workers read "
                             "their ranges with positional reads; mount it, or read it with "
                             "dask.bag.read_text" % (text,))
        text = text[url.end():]
    if "~" in text:
        text = os.path.expanduser(text)
    return text if text.startswith("/") else os.getcwd() + "/" + text


def _files(urlpath: Union[PathArg, Sequence[PathArg]]) -> List[Tuple[str, str]]:
    """(the absolute path read, the path shown) of each file a path, a glob
    or a list of them names, in order: a glob's matches sorted, as Dask's
    reader sorts them; a name that exists is taken as it is, though it
    holds glob characters. The other readers' rule (_expand), kept apart
    here for the names Dask shows, which keep what the caller wrote."""
    given = [urlpath] if isinstance(urlpath, (str, bytes, os.PathLike)) else list(urlpath)
    if not given:
        raise ValueError("no paths given")
    files: List[Tuple[str, str]] = []
    for one in given:
        shown = _shown(one)
        if glob.has_magic(shown) and not os.path.lexists(shown):
            matches = sorted(glob.glob(shown))
            if not matches:
                raise FileNotFoundError(errno.ENOENT, "no file matches the pattern",
                                        os.path.abspath(shown))
            files.extend((os.path.abspath(match), match) for match in matches)
        else:
            files.append((os.path.abspath(shown), shown))
    return files


def _check_compression(name: str, shown: str, compression: Optional[str]) -> None:
    """Refuses, saying what to pass, a compression= the file cannot be read
    with: a format the library does not decode, or another one than the
    file's first bytes tell, which the library goes by (it cannot read a
    compressed file's bytes undecoded, as Dask's reader does with
    compression=None). With "infer", the name tells the format as it tells
    Dask's reader ("x.gz" is gzip); a name that tells none leaves it to
    the first bytes, so a BGZF file named "x.bgz" is decoded too."""
    if compression == "infer":
        named = _infer_compression(shown)
        said = "%r is %s by its name (compression='infer', as Dask infers it)" % (name, named)
    else:
        named = compression
        said = "compression=%r" % (compression,)
    if named is not None and named not in _DECODED:
        raise ValueError("%s, which vorlane.dask.read_text does not decode: it reads plain, "
                         "gzip (BGZF too) and zstd files; decompress the file first, or pass "
                         "compression=None if it is not compressed" % (said,))
    # xz, bzip2, lz4 and zip files fail here, naming their format.
    fmt = file_format(name)[0]
    if named is None and compression == "infer":
        return
    if fmt not in _DECODED.get(named or "", ("plain",)):
        raise ValueError("%s, but %r is %s by its first bytes, which is how it is read; pass "
                         "compression=%r" % (said, name, _FORMAT_NAMES[fmt],
                                             _COMPRESSION_FOR[fmt]))


def _separator(delimiter: Union[bytes, str], linedelimiter: Any, encoding: str,
               errors: str) -> Tuple[Optional[str], bytes]:
    """The separator records are split at (None and "": universal
    newlines), and the bytes the partitions are cut after."""
    if linedelimiter is _NOT_GIVEN:
        given: Any = delimiter
    elif delimiter != "\n":
        raise ValueError("give delimiter or linedelimiter (Dask's name for it), not both")
    else:
        given = linedelimiter
    if given is None or given == "":
        # A line feed ends a line in universal newlines too, and no cut
        # after one splits a "\r\n".
        return given, _encoded_inside("\n", encoding)
    if isinstance(given, str):
        return given, _encoded_inside(given, encoding)
    cut = delimiter_bytes(given)
    return cut.decode(encoding, errors), cut


@overload
def read_text(urlpath: Union[PathArg, Sequence[PathArg]], partitions: Optional[int] = ...,
              delimiter: Union[bytes, str] = ..., encoding: str = ..., errors: str = ...,
              blocksize: Optional[Union[int, float, str]] = ..., *,
              compression: Optional[str] = ..., linedelimiter: Any = ...,
              collection: Literal[True] = ..., storage_options: Optional[Any] = ...,
              files_per_partition: Optional[int] = ..., include_path: bool = ...) -> Bag: ...


@overload
def read_text(urlpath: Union[PathArg, Sequence[PathArg]], partitions: Optional[int] = ...,
              delimiter: Union[bytes, str] = ..., encoding: str = ..., errors: str = ...,
              blocksize: Optional[Union[int, float, str]] = ..., *,
              compression: Optional[str] = ..., linedelimiter: Any = ...,
              collection: Literal[False], storage_options: Optional[Any] = ...,
              files_per_partition: Optional[int] = ...,
              include_path: bool = ...) -> List[Delayed]: ...


def read_text(urlpath: Union[PathArg, Sequence[PathArg]], partitions: Optional[int] = None,
              delimiter: Union[bytes, str] = "\n", encoding: str = system_encoding,
              errors: str = "strict", blocksize: Optional[Union[int, float, str]] = None, *,
              compression: Optional[str] = "infer", linedelimiter: Any = _NOT_GIVEN,
              collection: bool = True, storage_options: Optional[Any] = None,
              files_per_partition: Optional[int] = None,
              include_path: bool = False) -> Union[Bag, List[Delayed]]:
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

    It takes the arguments of ``dask.bag.read_text``, with their meaning
    there, after `partitions` (ours, second, where Dask's is blocksize):
    `linedelimiter` is Dask's name for `delimiter` and takes its values,
    None for universal newlines ("\\r\\n" and "\\r" end lines too, each
    given as "\\n", Dask's default) and "" for the same untranslated;
    `include_path` gives each record as (record, path), the path as Dask
    gives it; `collection=False` a list of one dask.delayed per partition;
    `files_per_partition` whole files in each partition. `compression`
    ("infer", "gzip", "zstd" or None) must say what the file's first bytes
    do: gzip, BGZF and zstd files are read in real partitions, where Dask
    reads a compressed file as one; other formats are refused, as is a
    `storage_options` with anything in it (the files are read by path).

    As with Dask's own reader of a whole file, the steps that follow in the
    same task (count, map, filter, a function given to map_partitions) take
    each partition's records as they are read, an iterator, so that a
    partition is never held whole; a partition computed or persisted is a
    list."""
    if storage_options:
        raise ValueError("vorlane.dask.read_text reads files by their path, where "
                         "storage_options=%r has nothing to set (it configures Dask's remote "
                         "filesystems); drop it" % (storage_options,))
    if isinstance(partitions, str):
        raise TypeError("partitions is a number of partitions (the second argument here, where "
                        "Dask's is blocksize); pass blocksize=%r" % (partitions,))
    if partitions is not None and blocksize is not None:
        raise ValueError("give partitions or blocksize, not both")
    if files_per_partition is not None and (blocksize is not None or partitions is not None):
        raise ValueError("Only one of blocksize, partitions or files_per_partition can be set")
    separator, cut = _separator(delimiter, linedelimiter, encoding, errors)
    files = _files(urlpath)
    identities = [_identity(name) for name, _ in files]
    for name, shown in files:
        _check_compression(name, shown, compression)

    def planned(index: int, count: int) -> List[_Piece]:
        name, identity = files[index][0], identities[index]
        return [(name, identity, part[0], part[1], _resume(part))
                for part in plan_lines(name, count, cut)] if count else []

    def whole(index: int) -> List[_Piece]:
        # A file whose plan is empty is still read, for its identity: a
        # file changed since it was planned fails on the worker.
        return planned(index, 1) or [(files[index][0], identities[index], 0, 0, None)]

    def show(index: int) -> Optional[str]:
        return files[index][1] if include_path else None

    parts: List[_TextPart] = []
    if files_per_partition is not None:
        group = u64("files_per_partition", files_per_partition, minimum=1)
        for first in range(0, len(files), group):
            indexes = range(first, min(first + group, len(files)))
            pieces = [(piece, show(i)) for i in indexes for piece in whole(i)]
            parts.append(_TextPart([piece for piece, _ in pieces], [path for _, path in pieces],
                                   separator, encoding, errors))
    else:
        counts = _counts(len(files), lambda: [_content_size(name, identity) for (name, _), identity
                                              in zip(files, identities)],
                         partitions, blocksize)
        for index, count in enumerate(counts):
            ranges = planned(index, count)
            if not ranges and partitions is None and blocksize is None:
                # One partition per file, an empty file's too, as Dask gives.
                ranges = [(files[index][0], identities[index], 0, 0, None)]
            parts.extend(_TextPart([piece], [show(index)], separator, encoding, errors)
                         for piece in ranges)
    if not parts:
        bag = _bag_from_sequence([], npartitions=1)
    else:
        # A changed file gives new task names, so no result of the old one
        # is taken for it.
        key = "vorlane-read-text-" + _tokenize([part.args for part in parts])
        graph = {(key, i): (list, (part,)) for i, part in enumerate(parts)}
        bag = Bag(graph, key, len(parts))
    if collection:
        return bag
    return cast(Callable[[], List[Delayed]], bag.to_delayed)()
