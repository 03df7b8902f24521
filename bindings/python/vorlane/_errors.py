"""The exceptions the binding raises for the library's failures.

A file that cannot be opened, mapped or read is an OSError of the system's
errno (FileNotFoundError, IsADirectoryError, PermissionError, ...), as from
Python's own open(); every other failure of the library is a VorlaneError.
Both keep the library's own text.
"""

from __future__ import annotations

import errno as errno_codes
import os
import re
import stat
from typing import Optional

_OS_ERROR_SUFFIX = re.compile(r"\(os error (\d+)\)$")


class VorlaneError(Exception):
    """A failure reported by the library.

    ``message`` is the library's own text; ``path`` is the file concerned,
    when there is one.
    """

    def __init__(self, message: str, path: Optional[str] = None) -> None:
        super().__init__(message, path)
        self.message = message
        self.path = path

    def __str__(self) -> str:
        if self.path is None:
            return self.message
        return "%s: %r" % (self.message, self.path)


def _library_view_of(raw_path: bytes) -> bytes:
    # The library replaces ill-formed UTF-8 in a path before opening it, so
    # the file it tried is the one named by the repaired path.
    return raw_path.decode("utf-8", "replace").encode("utf-8")


def _probe_errno(raw_path: bytes) -> Optional[int]:
    """Opens the file the way the library does and returns the errno that
    stops it, or None when the file opens as a regular file."""
    try:
        fd = os.open(_library_view_of(raw_path), os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError as e:
        return e.errno
    try:
        mode = os.fstat(fd).st_mode
    except OSError as e:
        return e.errno
    finally:
        os.close(fd)
    if stat.S_ISDIR(mode):
        return errno_codes.EISDIR
    if not stat.S_ISREG(mode):
        return errno_codes.ENODEV  # what mmap(2) says of pipes and devices
    return None


def open_failure(message: str, raw_path: bytes, path: str, library_errno: int) -> OSError:
    """The OSError for a file the library could not open, map or read.

    The errno is the one in the library's text when it names one, else the
    one a fresh open of the file meets, else the one the library's call left.
    """
    found = _OS_ERROR_SUFFIX.search(message)
    code: Optional[int] = int(found.group(1)) if found else None
    if code is None:
        code = _probe_errno(raw_path)
    if code is None and library_errno:
        code = library_errno
    if code is None:
        return OSError(message)
    text = message if found else "%s: %s" % (message, os.strerror(code))
    # OSError(errno, ...) builds the subclass that goes with the errno.
    return OSError(code, text, path)
