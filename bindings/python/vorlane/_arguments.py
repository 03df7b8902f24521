"""Conversion and checking of the arguments the library takes.

A value of the wrong type raises TypeError; a value of the right type that
the library cannot take (negative, too large, zero partitions, an empty
delimiter) raises ValueError, whatever the value is, before the library is
called.
"""

from __future__ import annotations

import operator
import os
from typing import Union

U64_LIMIT = 1 << 64

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
BytesLike = Union[bytes, bytearray, memoryview]


def path_text(path: PathArg) -> str:
    """The path as Python shows it (str, or bytes decoded as os.fsdecode does)."""
    raw = os.fspath(path)
    return raw if isinstance(raw, str) else os.fsdecode(raw)


def path_bytes(path: PathArg) -> bytes:
    raw = os.fspath(path)
    if not isinstance(raw, (str, bytes)):
        raise TypeError("path must be str, bytes or os.PathLike, not %s" % type(raw).__name__)
    encoded = os.fsencode(raw)
    if b"\0" in encoded:
        raise ValueError("path contains a NUL byte")
    return encoded


def u64(name: str, value: int, minimum: int = 0) -> int:
    value = operator.index(value)
    if not minimum <= value < U64_LIMIT:
        raise ValueError("%s must be from %d to 2**64 - 1, not %d" % (name, minimum, value))
    return value


def delimiter_bytes(delimiter: BytesLike) -> bytes:
    if isinstance(delimiter, str):
        raise TypeError("delimiter must be bytes, not str (encode it first)")
    try:
        result = bytes(memoryview(delimiter))
    except TypeError:
        raise TypeError("delimiter must be a bytes-like object, not %s"
                        % type(delimiter).__name__) from None
    if not result:
        raise ValueError("delimiter must not be empty")
    return result


def one_byte(name: str, value: BytesLike) -> int:
    """A byte given as a bytes-like object of length one (a CSV quote,
    delimiter, escape or comment byte)."""
    if isinstance(value, str):
        raise TypeError("%s must be bytes, not str (encode it first)" % name)
    try:
        result = bytes(memoryview(value))
    except TypeError:
        raise TypeError("%s must be a bytes-like object, not %s"
                        % (name, type(value).__name__)) from None
    if len(result) != 1:
        raise ValueError("%s must be exactly one byte, not %r" % (name, result))
    return result[0]

