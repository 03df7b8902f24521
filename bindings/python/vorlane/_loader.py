"""Finding, loading and declaring the shared library.

The library is looked for, in this order: an explicit ``vorlane.load(path)``;
the file named by the VORLANE_LIBRARY environment variable; the library
installed beside this package (the place ``cmake --install`` wrote into
``_installed.py``, or the package's own folder); the system's loader
(LD_LIBRARY_PATH, the loader cache, /lib, /usr/lib).
"""

from __future__ import annotations

import ctypes
import importlib
import os
import threading
from typing import Any, List, Optional, Tuple

from ._errors import VorlaneError

SONAME = "libvorlane.so.1"
ABI_MAJOR = 1


class ChunkViewRecord(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("len", ctypes.c_uint64)]


class ByteRangeRecord(ctypes.Structure):
    _fields_ = [("start", ctypes.c_uint64), ("end", ctypes.c_uint64)]


_lock = threading.Lock()
_loaded: Optional[Tuple[Any, str]] = None  # (ctypes.CDLL, path) of the library in use


def _declare(lib: Any) -> None:
    """Sets the prototype of every function, so that ctypes converts and
    checks arguments instead of guessing at them."""
    handle = ctypes.c_void_p
    u64 = ctypes.c_uint64
    prototypes: dict[str, Tuple[Any, List[Any]]] = {
        "vorlane_abi_version": (ctypes.c_uint32, []),
        "vorlane_capabilities": (ctypes.c_uint32, []),
        "vorlane_last_error": (ctypes.c_char_p, []),
        "vorlane_open": (handle, [ctypes.c_char_p]),
        "vorlane_free": (None, [handle]),
        "vorlane_scan_fixed": (u64, [handle, u64]),
        "vorlane_scan_chunks_ex": (u64, [handle, u64, ctypes.c_uint8]),
        "vorlane_scan_chunks_pattern": (u64, [handle, u64, ctypes.c_char_p, u64]),
        "vorlane_partition_records": (u64, [handle, u64, ctypes.c_uint8]),
        "vorlane_partition_records_pattern": (u64, [handle, u64, ctypes.c_char_p, u64]),
        "vorlane_get_chunk": (ctypes.c_int32, [handle, u64, ctypes.POINTER(ChunkViewRecord)]),
        "vorlane_plan_partition_ranges": (
            ctypes.c_int32,
            [ctypes.c_char_p, u64, ctypes.c_char_p, u64, ctypes.c_int32, u64,
             ctypes.POINTER(ByteRangeRecord), u64, ctypes.POINTER(ctypes.c_uint64)],
        ),
        "vorlane_partition_csv": (u64, [handle, u64, ctypes.c_uint8]),
        "vorlane_plan_csv_ranges": (
            ctypes.c_int32,
            [ctypes.c_char_p, u64, ctypes.c_uint8, ctypes.c_int32, u64,
             ctypes.POINTER(ByteRangeRecord), u64, ctypes.POINTER(ctypes.c_uint64)],
        ),
    }
    for name, (restype, argtypes) in prototypes.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


def _open_library(path: str) -> Any:
    """Loads and checks one candidate; raises OSError or VorlaneError."""
    lib = ctypes.CDLL(path, use_errno=True)
    _declare(lib)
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
