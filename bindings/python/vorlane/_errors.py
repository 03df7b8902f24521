"""The exceptions the binding raises for the library's failures.

A file that cannot be opened, mapped or read is an OSError of the system's
errno (FileNotFoundError, IsADirectoryError, PermissionError, ...), as from
Python's own open(), with the file's name in ``filename``; every other
failure of the library is a VorlaneError. Both keep the library's own text.
The errno is the one the library recorded for the failing system call: the
binding never opens the file again, nor reads the text, to learn why.
"""

from __future__ import annotations

import os
from typing import Optional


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


def failure(message: str, errno: int, path: Optional[str]) -> Exception:
    """The exception for a failed call: the OSError of the library's errno
    when a system call failed, else a VorlaneError.

    The text is the library's, followed by the system's reason unless the
    library's text already ends with it.
    """
    if not errno:
        return VorlaneError(message, path)
    text = message
    if not message.endswith("(os error %d)" % errno):
        text = "%s: %s" % (message, os.strerror(errno))
    # OSError(errno, ...) builds the subclass that goes with the errno.
    return OSError(errno, text, path)
