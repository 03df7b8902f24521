"""The exceptions the binding raises for the library's failures.

A file that cannot be opened, mapped or read is an OSError of the system's
errno (FileNotFoundError, IsADirectoryError, PermissionError, ...), as from
Python's own open(), with the file's name in ``filename``; every other
failure of the library is a VorlaneError. Both keep the library's own text.
The errno is the one the library recorded for the failing system call: the
binding never opens the file again, nor reads the text, to learn why.
"""

from __future__ import annotations

import enum
import os
from typing import Optional


class ErrorCode(enum.IntEnum):
    """The kinds of failure the library reports (vorlane_last_code): a
    program branches on ``VorlaneError.code``, never on the text."""
    NONE = 0
    ARGUMENT = 1
    SYSTEM = 2
    DAMAGED = 3
    INDEX_MISMATCH = 4
    NEEDS_INDEX = 5
    CANNOT_CUT = 6
    STOPPED = 7
    FORMAT = 8
    INTERNAL = 9


class VorlaneError(Exception):
    """A failure reported by the library.

    ``message`` is the library's own text; ``path`` is the file concerned,
    when there is one; ``code`` the kind of failure, an ErrorCode
    (ErrorCode.DAMAGED, ErrorCode.NEEDS_INDEX, ...; NONE where a library
    older than 1.4.0 did not say).
    """

    def __init__(self, message: str, path: Optional[str] = None, code: int = 0) -> None:
        super().__init__(message, path)
        self.message = message
        self.path = path
        self.code = ErrorCode(code) if code in ErrorCode._value2member_map_ else ErrorCode.NONE

    def __str__(self) -> str:
        if self.path is None:
            return self.message
        return "%s: %r" % (self.message, self.path)


def failure(message: str, errno: int, path: Optional[str], code: int = 0) -> Exception:
    """The exception for a failed call: the OSError of the library's errno
    when a system call failed, else a VorlaneError.

    The text is the library's, followed by the system's reason unless the
    library's text already ends with it.
    """
    if not errno:
        return VorlaneError(message, path, code)
    text = message
    if not message.endswith("(os error %d)" % errno):
        text = "%s: %s" % (message, os.strerror(errno))
    # OSError(errno, ...) builds the subclass that goes with the errno.
    return OSError(errno, text, path)
