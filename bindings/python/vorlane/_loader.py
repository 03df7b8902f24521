"""Finding, loading and declaring the shared library.

The library is looked for, in this order: an explicit ``vorlane.load(path)``;
the file named by the VORLANE_LIBRARY environment variable; the library
installed beside this package (the place ``cmake --install`` wrote into
``_installed.py``, or the package's own folder); the system's loader
(LD_LIBRARY_PATH, the loader cache, /lib, /usr/lib).

The functions of the first release are declared as the library loads: a
library without one of them is no vorlane library. Those added later are
looked up when first called, so an older library still serves everything it
has, and a call it lacks raises a VorlaneError naming the function, the
release that added it and the library's own version.
"""

from __future__ import annotations

import ctypes
import importlib
import os
import threading
from typing import Any, Dict, List, Optional, Tuple

from ._errors import VorlaneError, failure

SONAME = "libvorlane.so.1"
ABI_MAJOR = 1


class ChunkViewRecord(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("len", ctypes.c_uint64)]


class ByteRangeRecord(ctypes.Structure):
    _fields_ = [("start", ctypes.c_uint64), ("end", ctypes.c_uint64)]


class CsvDialectRecord(ctypes.Structure):
    """The library's CsvDialect: byte values, -1 for none."""
    _fields_ = [("size", ctypes.c_uint64), ("delimiter", ctypes.c_int32),
                ("quote", ctypes.c_int32), ("escape", ctypes.c_int32),
                ("comment", ctypes.c_int32), ("line_end", ctypes.c_int32),
                ("doublequote", ctypes.c_int32)]


class CompressedRangeRecord(ctypes.Structure):
    """The library's CompressedRange: output bytes [start, end), decoded
    from the unit or checkpoint at compressed offset resume_at after
    dropping `skip` bytes."""
    _fields_ = [("start", ctypes.c_uint64), ("end", ctypes.c_uint64),
                ("resume_at", ctypes.c_uint64), ("skip", ctypes.c_uint64)]


class CompressedInfoRecord(ctypes.Structure):
    """The library's CompressedInfo: its size, the format, whether planning
    needs an index and whether the file can be cut."""
    _fields_ = [("size", ctypes.c_uint64), ("format", ctypes.c_int32),
                ("needs_index", ctypes.c_int32), ("can_be_cut", ctypes.c_int32)]


SINK = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint8),
                        ctypes.c_uint64)
PROGRESS = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64)


_lock = threading.Lock()
_loaded: Optional[Tuple[Any, str]] = None  # (ctypes.CDLL, path) of the library in use


_U64 = ctypes.c_uint64
_HANDLE = ctypes.c_void_p
_RANGES = ctypes.POINTER(ByteRangeRecord)
_COUNT = ctypes.POINTER(ctypes.c_uint64)
_DIALECT = ctypes.POINTER(CsvDialectRecord)

# name: (result type, argument types), for every function of the first release.
_FIRST_RELEASE: Dict[str, Tuple[Any, List[Any]]] = {
    "vorlane_abi_version": (ctypes.c_uint32, []),
    "vorlane_capabilities": (ctypes.c_uint32, []),
    "vorlane_last_error": (ctypes.c_char_p, []),
    "vorlane_open": (_HANDLE, [ctypes.c_char_p]),
    "vorlane_free": (None, [_HANDLE]),
    "vorlane_scan_fixed": (_U64, [_HANDLE, _U64]),
    "vorlane_scan_chunks_ex": (_U64, [_HANDLE, _U64, ctypes.c_uint8]),
    "vorlane_scan_chunks_pattern": (_U64, [_HANDLE, _U64, ctypes.c_char_p, _U64]),
    "vorlane_partition_records": (_U64, [_HANDLE, _U64, ctypes.c_uint8]),
    "vorlane_partition_records_pattern": (_U64, [_HANDLE, _U64, ctypes.c_char_p, _U64]),
    "vorlane_get_chunk": (ctypes.c_int32, [_HANDLE, _U64, ctypes.POINTER(ChunkViewRecord)]),
    "vorlane_plan_partition_ranges": (
        ctypes.c_int32,
        [ctypes.c_char_p, _U64, ctypes.c_char_p, _U64, ctypes.c_int32, _U64, _RANGES, _U64, _COUNT],
    ),
}

# name: (the release that added it, result type, argument types).
_LATER: Dict[str, Tuple[str, Any, List[Any]]] = {
    "vorlane_partition_csv": ("1.1.0", _U64, [_HANDLE, _U64, ctypes.c_uint8]),
    "vorlane_plan_csv_ranges": (
        "1.1.0", ctypes.c_int32,
        [ctypes.c_char_p, _U64, ctypes.c_uint8, ctypes.c_int32, _U64, _RANGES, _U64, _COUNT],
    ),
    "vorlane_last_errno": ("1.2.0", ctypes.c_int32, []),
    "vorlane_get_range": ("1.2.0", ctypes.c_int32, [_HANDLE, _U64, _RANGES]),
    "vorlane_csv_record_ends": (
        "1.2.0", ctypes.c_int32, [ctypes.c_char_p, _U64, ctypes.c_uint8, _COUNT, _COUNT],
    ),
    "vorlane_partition_csv_dialect": ("1.2.0", _U64, [_HANDLE, _U64, _DIALECT]),
    "vorlane_plan_csv_dialect_ranges": (
        "1.2.0", ctypes.c_int32,
        [ctypes.c_char_p, _U64, _DIALECT, ctypes.c_int32, _U64, _RANGES, _U64, _COUNT],
    ),
    "vorlane_csv_dialect_record_ends": (
        "1.2.0", ctypes.c_int32, [ctypes.c_char_p, _U64, _DIALECT, _COUNT, _COUNT],
    ),
    "vorlane_compressed_format": (
        "1.3.0", ctypes.c_int32,
        [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_int32)],
    ),
    "vorlane_build_index": (
        "1.3.0", ctypes.c_int32, [ctypes.c_char_p, _U64, PROGRESS, ctypes.c_void_p, SINK,
                                  ctypes.c_void_p],
    ),
    "vorlane_plan_compressed_ranges": (
        "1.3.0", ctypes.c_int32,
        [ctypes.c_char_p, ctypes.c_char_p, _U64, _U64, ctypes.c_char_p, _U64,
         ctypes.POINTER(CompressedRangeRecord), _U64, _COUNT],
    ),
    "vorlane_plan_compressed_csv_ranges": (
        "1.3.0", ctypes.c_int32,
        [ctypes.c_char_p, ctypes.c_char_p, _U64, _U64, _DIALECT,
         ctypes.POINTER(CompressedRangeRecord), _U64, _COUNT],
    ),
    "vorlane_read_compressed_range": (
        "1.3.0", ctypes.c_int32,
        [ctypes.c_char_p, ctypes.c_char_p, _U64, ctypes.POINTER(CompressedRangeRecord),
         ctypes.c_void_p, _U64, _COUNT],
    ),
    "vorlane_stream_compressed_range": (
        "1.3.0", ctypes.c_int32,
        [ctypes.c_char_p, ctypes.c_char_p, _U64, ctypes.POINTER(CompressedRangeRecord), SINK,
         ctypes.c_void_p],
    ),
    "vorlane_last_code": ("1.4.0", ctypes.c_int32, []),
    "vorlane_csv_header_row": (
        "1.4.0", ctypes.c_int32,
        [ctypes.c_char_p, _U64, _DIALECT, _U64, ctypes.c_uint32, _COUNT, _COUNT],
    ),
    "vorlane_compressed_info": (
        "1.4.0", ctypes.c_int32, [ctypes.c_char_p, ctypes.POINTER(CompressedInfoRecord)],
    ),
    "vorlane_reader_open": (
        "1.4.0", ctypes.c_void_p,
        [ctypes.c_char_p, ctypes.c_char_p, _U64, ctypes.POINTER(CompressedRangeRecord)],
    ),
    "vorlane_reader_read": ("1.4.0", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p, _U64, _COUNT]),
    "vorlane_reader_close": ("1.4.0", None, [ctypes.c_void_p]),
}

# Flags of vorlane_csv_header_row.
HEADER_FILE_START = 1
HEADER_FILE_END = 2
HEADER_BLANK_ROWS = 4


def _set_prototype(function: Any, restype: Any, argtypes: List[Any]) -> None:
    # With a prototype ctypes converts and checks arguments instead of
    # guessing at them.
    function.restype = restype
    function.argtypes = argtypes


class _Library(ctypes.CDLL):
    """The loaded library: a CDLL whose later functions are found, and
    declared, on first use."""

    def __getattr__(self, name: str) -> Any:
        later = _LATER.get(name)
        if later is None:
            return super().__getattr__(name)
        since, restype, argtypes = later
        try:
            function = self[name]
        except AttributeError:
            raise VorlaneError(
                "%s is not in the loaded library %s (interface version 0x%x): it was added in "
                "vorlane %s; load a newer library" % (name, self._name, int(self.vorlane_abi_version()),
                                                      since)) from None
        _set_prototype(function, restype, argtypes)
        # Found once: later calls take the attribute, not this lookup.
        setattr(self, name, function)
        return function


def _open_library(path: str) -> Any:
    """Loads and checks one candidate; raises OSError or VorlaneError."""
    lib = _Library(path)
    for name, (restype, argtypes) in _FIRST_RELEASE.items():
        _set_prototype(getattr(lib, name), restype, argtypes)
    abi = int(lib.vorlane_abi_version())
    if abi >> 16 != ABI_MAJOR:
        raise VorlaneError(
            "%s has interface version 0x%x; this module needs %d.x" % (path, abi, ABI_MAJOR))
    return lib


def _beside_the_package() -> List[str]:
    """The library installed with this package: where the installation
    recorded it, relative to the package, then in the package's folder."""
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = []
    try:
        # Written by `cmake --install`; absent in a source checkout.
        installed = importlib.import_module(__package__ + "._installed")
    except ImportError:
        pass
    else:
        relative = str(getattr(installed, "LIBRARY_FROM_PACKAGE", ""))
        if relative:
            candidates.append(os.path.normpath(os.path.join(here, relative)))
    candidates.append(os.path.join(here, SONAME))
    return candidates


def _search() -> Tuple[Any, str]:
    """Finds and loads the library; raises VorlaneError naming where it looked."""
    env = os.environ.get("VORLANE_LIBRARY")
    if env:
        try:
            return _open_library(env), env
        except OSError as e:
            raise VorlaneError(
                "cannot load the vorlane library named by VORLANE_LIBRARY=%s: %s" % (env, e)) from None

    looked = ["VORLANE_LIBRARY (not set)"]
    errors = []
    for path in _beside_the_package():
        looked.append(path)
        if not os.path.exists(path):
            continue
        try:
            return _open_library(path), path
        except OSError as e:
            errors.append("%s: %s" % (path, e))
    looked.append(SONAME + " through the system's loader")
    try:
        return _open_library(SONAME), SONAME
    except OSError:
        pass
    message = ("cannot find the vorlane library (%s); looked in: %s. Install it, set "
               "VORLANE_LIBRARY or call vorlane.load(path)" % (SONAME, ", ".join(looked)))
    if errors:
        message += "; failed to load: " + "; ".join(errors)
    raise VorlaneError(message)


def load(path: "Optional[str | os.PathLike[str]]" = None) -> str:
    """Loads the shared library and returns its path.

    With a path, loads exactly that file. Without one, searches as the module
    documentation describes. Files opened before keep the library they were
    opened with.
    """
    global _loaded
    with _lock:
        if path is None:
            _loaded = _search()
        else:
            name = os.fspath(path)
            try:
                _loaded = (_open_library(name), name)
            except OSError as e:
                raise VorlaneError("cannot load the vorlane library from %s: %s" % (name, e)) from None
        return _loaded[1]


def library() -> Any:
    """The loaded library, loading it on first use."""
    loaded = _loaded
    if loaded is None:
        load()
        loaded = _loaded
        assert loaded is not None
    return loaded[0]


def library_path() -> str:
    """The path (or name) of the loaded library, loading it if needed."""
    library()
    assert _loaded is not None
    return _loaded[1]


def abi_version() -> int:
    """The library's interface version, e.g. 0x10005."""
    return int(library().vorlane_abi_version())


def capabilities() -> int:
    """The library's capability mask."""
    return int(library().vorlane_capabilities())


def last_error(lib: Any) -> str:
    """The calling thread's error text ("" when there is none)."""
    text: Optional[bytes] = lib.vorlane_last_error()
    return text.decode("utf-8", "replace") if text else ""


def has_function(lib: Any, name: str) -> bool:
    """Whether the loaded library has a function added after the first
    release."""
    try:
        getattr(lib, name)
    except VorlaneError:
        return False
    return True


def last_failure(lib: Any, path: Optional[str] = None) -> Exception:
    """The exception for the calling thread's last failed call: the OSError
    of the errno the library recorded, with ``path`` as its filename, or a
    VorlaneError. Call it right after the failed call, on the same thread."""
    message = last_error(lib)
    errno = int(lib.vorlane_last_errno()) if has_function(lib, "vorlane_last_errno") else 0
    code = int(lib.vorlane_last_code()) if has_function(lib, "vorlane_last_code") else 0
    return failure(message, errno, path, code)
