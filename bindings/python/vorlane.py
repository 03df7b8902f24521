"""Cut large files into delimiter-aligned byte ranges: a ctypes binding of libvorlane.

    import vorlane

    with vorlane.open("data.csv") as f:
        f.partition(4)                      # 4 partitions ending after a line feed
        print(f.ranges())                   # [(start, end), ...]
        sizes = [len(view) for view in f]   # read-only, zero-copy memoryviews

    vorlane.plan_partition_ranges("data.csv", 4, source="pread")

Chunks are memoryviews straight into the library's read-only mapping of the
file. A view keeps its file open, and closing a file while views of it are
alive raises BufferError (as Python's own mmap does): release the views
first (``view.release()``, a ``with view:`` block, or by dropping them).

The shared library is found, in this order, by: an explicit
``vorlane.load(path)``; the VORLANE_LIBRARY environment variable; a build
tree of the source checkout this file lives in; the installed locations.
"""

import builtins
import ctypes
import ctypes.util
import glob
import operator
import os
import sys
import sysconfig
import threading
import weakref

__all__ = [
    "VorlaneError",
    "MappedFile",
    "open",
    "plan_partition_ranges",
    "load",
    "library_path",
    "abi_version",
    "capabilities",
]

_SONAME = "libvorlane.so.1"
_ABI_MAJOR = 1
_U64_LIMIT = 1 << 64
_SOURCE_MODES = {"mmap": 0, "windowed": 1, "pread": 2}


class VorlaneError(Exception):
    """A failure reported by the library.

    ``message`` is the library's own text; ``path`` is the file concerned,
    when there is one.
    """

    def __init__(self, message, path=None):
        super().__init__(message, path)
        self.message = message
        self.path = path

    def __str__(self):
        if self.path is None:
            return self.message
        return "%s: %r" % (self.message, self.path)


class _ChunkView(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("len", ctypes.c_uint64)]


class _ByteRange(ctypes.Structure):
    _fields_ = [("start", ctypes.c_uint64), ("end", ctypes.c_uint64)]


# ---- Finding and loading the library ---------------------------------------

_load_lock = threading.Lock()
_loaded = None  # (ctypes.CDLL, path) of the library in use


def _declare(lib):
    """Sets the prototype of every function, so that ctypes converts and
    checks arguments instead of guessing at them."""
    handle = ctypes.c_void_p
    u64 = ctypes.c_uint64
    prototypes = {
        "vorlane_abi_version": (ctypes.c_uint32, []),
        "vorlane_capabilities": (ctypes.c_uint32, []),
        "vorlane_last_error": (ctypes.c_char_p, []),
        "vorlane_open": (handle, [ctypes.c_char_p]),
        "vorlane_free": (None, [handle]),
        "vorlane_scan_fixed": (u64, [handle, u64]),
        "vorlane_scan_chunks": (u64, [handle, u64]),
        "vorlane_scan_chunks_ex": (u64, [handle, u64, ctypes.c_uint8]),
        "vorlane_scan_chunks_pattern": (u64, [handle, u64, ctypes.c_char_p, u64]),
        "vorlane_partition_records": (u64, [handle, u64, ctypes.c_uint8]),
        "vorlane_partition_records_pattern": (u64, [handle, u64, ctypes.c_char_p, u64]),
        "vorlane_get_chunk": (ctypes.c_int32, [handle, u64, ctypes.POINTER(_ChunkView)]),
        "vorlane_plan_partition_ranges": (
            ctypes.c_int32,
            [ctypes.c_char_p, u64, ctypes.c_char_p, u64, ctypes.c_int32, u64,
             ctypes.POINTER(_ByteRange), u64, ctypes.POINTER(ctypes.c_uint64)],
        ),
    }
    for name, (restype, argtypes) in prototypes.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


def _open_library(path):
    """Loads and checks one candidate; raises OSError or VorlaneError."""
    lib = ctypes.CDLL(path)
    _declare(lib)
    abi = lib.vorlane_abi_version()
    if abi >> 16 != _ABI_MAJOR:
        raise VorlaneError(
            "%s has interface version 0x%x; this module needs %d.x" % (path, abi, _ABI_MAJOR))
    return lib


def _is_sanitized_build(build_dir):
    # A library built with a sanitizer cannot be loaded into a plain
    # interpreter: the sanitizer runtime would end the process.
    try:
        with builtins.open(os.path.join(build_dir, "CMakeCache.txt"), "rb") as cache:
            for line in cache:
                if line.startswith(b"VORLANE_SANITIZE:"):
                    return line.split(b"=", 1)[1].strip() != b""
    except OSError:
        pass
    return False


def _build_tree_candidates(source_root):
    """Libraries in build directories of the checkout, newest first."""
    if not os.path.isfile(os.path.join(source_root, "include", "vorlane.h")):
        return [], None
    patterns = [os.path.join(source_root, "build*", _SONAME),
                os.path.join(source_root, "out", "build", "*", _SONAME)]
    pattern_text = " or ".join(patterns)
    found = []
    for pattern in patterns:
        for path in glob.glob(pattern):
            if not _is_sanitized_build(os.path.dirname(path)):
                found.append(path)
    found.sort(key=lambda p: os.path.getmtime(p), reverse=True)
    return found, pattern_text


def _installed_candidates(module_dir):
    """Installed libraries: next to an installed module first, then the
    loader's own search path, then the usual library directories."""
    candidates = []
    # <libdir>/python3/site-packages/vorlane.py -> <libdir>/libvorlane.so.1
    candidates.append(os.path.normpath(os.path.join(module_dir, "..", "..", _SONAME)))
    found = ctypes.util.find_library("vorlane")
    if found:
        candidates.append(found)
    candidates.append(_SONAME)  # LD_LIBRARY_PATH, the loader cache, /lib, /usr/lib
    dirs = [os.path.join(sys.prefix, "lib"), "/usr/local/lib", "/usr/local/lib64"]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        dirs += ["/usr/local/lib/" + multiarch, "/usr/lib/" + multiarch]
    dirs += ["/usr/lib64", "/usr/lib"]
    candidates += [os.path.join(d, _SONAME) for d in dirs]
    unique = []
    for c in candidates:
        if c not in unique:
            unique.append(c)
    return unique


def _search():
    """Finds and loads the library; raises VorlaneError naming where it looked."""
    env = os.environ.get("VORLANE_LIBRARY")
    if env:
        try:
            return _open_library(env), env
        except OSError as e:
            raise VorlaneError(
                "cannot load the vorlane library named by VORLANE_LIBRARY=%s: %s" % (env, e)) from None

    module_dir = os.path.dirname(os.path.abspath(__file__))
    source_root = os.path.dirname(os.path.dirname(module_dir))
    looked = ["VORLANE_LIBRARY (not set)"]
    errors = []
    build_libs, build_pattern = _build_tree_candidates(source_root)
    if build_pattern is not None:
        looked.append(build_pattern + (" (none usable)" if not build_libs else ""))
    for path in build_libs + _installed_candidates(module_dir):
        if path not in looked:
            looked.append(path)
        try:
            return _open_library(path), path
        except OSError as e:
            if os.path.exists(path):
                errors.append("%s: %s" % (path, e))
    message = ("cannot find the vorlane library (%s); looked in: %s. Build the project, "
               "install it, set VORLANE_LIBRARY or call vorlane.load(path)"
               % (_SONAME, ", ".join(looked)))
    if errors:
        message += "; failed to load: " + "; ".join(errors)
    raise VorlaneError(message)


def load(path=None):
    """Loads the shared library and returns its path.

    With a path, loads exactly that file. Without one, searches as the module
    documentation describes. Files opened before keep the library they were
    opened with.
    """
    global _loaded
    with _load_lock:
        if path is None:
            _loaded = _search()
        else:
            path = os.fspath(path)
            try:
                _loaded = (_open_library(path), path)
            except OSError as e:
                raise VorlaneError("cannot load the vorlane library from %s: %s" % (path, e)) from None
        return _loaded[1]


def _library():
    loaded = _loaded
    if loaded is None:
        load()
        loaded = _loaded
    return loaded[0]


def library_path():
    """The path (or name) of the loaded library, loading it if needed."""
    _library()
    return _loaded[1]


def abi_version():
    """The library's interface version, e.g. 0x10005."""
    return _library().vorlane_abi_version()


def capabilities():
    """The library's capability mask."""
    return _library().vorlane_capabilities()


# ---- Argument conversion ---------------------------------------------------

def _path_bytes(path):
    raw = os.fspath(path)
    if isinstance(raw, str):
        raw = os.fsencode(raw)
    if b"\0" in raw:
        raise ValueError("path contains a NUL byte")
    return raw


def _u64(name, value):
    value = operator.index(value)
    if value < 0:
        raise ValueError("%s must not be negative" % name)
    if value >= _U64_LIMIT:
        raise OverflowError("%s must be below 2**64" % name)
    return value


def _delimiter_bytes(delimiter):
    if isinstance(delimiter, str):
        raise TypeError("delimiter must be bytes, not str (encode it first)")
    try:
        return bytes(memoryview(delimiter))
    except TypeError:
        raise TypeError("delimiter must be a bytes-like object, not %s"
                        % type(delimiter).__name__) from None


def _failure(lib, path=None):
    """The error for the call that just failed on this thread."""
    text = lib.vorlane_last_error()
    message = text.decode("utf-8", "replace") if text else "unknown failure"
    return VorlaneError(message, path)


# ---- Files and chunks --------------------------------------------------------

def open(path):  # noqa: A001 - the module's entry point, like io.open
    """Opens and maps a file read-only; returns a MappedFile."""
    return MappedFile(path)


class MappedFile:
    """An open, mapped file and its current chunk plan.

    The planning methods return the chunk count and replace the plan; a
    failed call raises VorlaneError and keeps the previous plan. ``len(f)``
    is the chunk count, ``f[i]`` and iteration give chunks as read-only
    memoryviews into the mapping, ``f.ranges()`` their (start, end) offsets.
    The file may be used from several threads; calls on it take turns.
    """

    def __init__(self, path):
        if getattr(self, "_handle", None) is not None:
            raise RuntimeError("MappedFile is already open")
        lib = _library()
        raw = _path_bytes(path)
        handle = lib.vorlane_open(raw)
        if not handle:
            raise _failure(lib, os.fspath(path))
        self._lib = lib
        self._handle = handle
        self._name = os.fspath(path)
        self._lock = threading.RLock()
        self._count = 0
        # Live chunk exporters by the id of their weak reference: a view
        # borrows the mapping, so the handle may not be freed while any is
        # alive.
        self._exports = {}
        # A fixed plan of one chunk as large as possible is the whole file:
        # it gives the mapping's start (for offsets) and length at no cost.
        # The handle keeps that plan until the first planning call, but
        # len(self) is 0 until then.
        self._base = 0
        self._size = 0
        if lib.vorlane_scan_fixed(handle, _U64_LIMIT - 1) == 1:
            whole = _ChunkView()
            if lib.vorlane_get_chunk(handle, 0, ctypes.byref(whole)) != 0:
                error = _failure(lib, self._name)
                self._release_handle()
                raise error
            self._base = whole.data
            self._size = whole.len

    # -- life --

    def _release_handle(self):
        handle, self._handle = self._handle, None
        if handle is not None:
            self._lib.vorlane_free(handle)

    def _open_handle(self):
        handle = self._handle
        if handle is None:
            raise ValueError("I/O operation on closed vorlane file")
        return handle

    def close(self):
        """Unmaps and closes the file. Raises BufferError while views of it
        are alive. Closing a closed file does nothing."""
        with self._lock:
            if self._handle is None:
                return
            live = len(self._exports)
            if live:
                raise BufferError(
                    "cannot close a vorlane file while %d chunk view%s of it %s alive; "
                    "release them first" % (live, "" if live == 1 else "s",
                                            "is" if live == 1 else "are"))
            self._release_handle()

    @property
    def closed(self):
        return self._handle is None

    @property
    def name(self):
        """The path the file was opened with."""
        return self._name

    @property
    def size(self):
        """The file's length in bytes."""
        self._open_handle()
        return self._size

    def __enter__(self):
        self._open_handle()
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __del__(self):
        # Only reached when no view is alive: each view holds the file.
        if getattr(self, "_handle", None) is not None:
            try:
                self._release_handle()
            except Exception:
                pass  # interpreter shutdown

    def __reduce_ex__(self, protocol):
        # A copy would share the handle and free it twice.
        raise TypeError("a vorlane MappedFile cannot be copied or pickled")

    def __repr__(self):
        state = "closed" if self._handle is None else "%d chunks" % self._count
        return "<vorlane.MappedFile %r, %s>" % (self._name, state)

    # -- planning --

    def _plan(self, call):
        with self._lock:
            handle = self._open_handle()
            count = call(self._lib, handle)
            if count == 0:
                text = self._lib.vorlane_last_error()
                if text:
                    raise VorlaneError(text.decode("utf-8", "replace"))
            self._count = count
            return count

    def scan(self, target_size, delimiter=b"\n"):
        """Plans chunks that each pass over target_size bytes and then run to
        just after the next delimiter (one byte or a pattern). Returns the
        chunk count."""
        target = _u64("target_size", target_size)
        delim = _delimiter_bytes(delimiter)
        if len(delim) == 1:
            return self._plan(lambda lib, h: lib.vorlane_scan_chunks_ex(h, target, delim[0]))
        return self._plan(
            lambda lib, h: lib.vorlane_scan_chunks_pattern(h, target, delim, len(delim)))

    def scan_fixed(self, size):
        """Plans chunks of exactly size bytes, the last holding the rest."""
        size = _u64("size", size)
        return self._plan(lambda lib, h: lib.vorlane_scan_fixed(h, size))

    def partition(self, n, delimiter=b"\n"):
        """Plans n nearly equal partitions ending just after a delimiter; fewer
        come back when records are longer than a partition."""
        n = _u64("n", n)
        delim = _delimiter_bytes(delimiter)
        if len(delim) == 1:
            return self._plan(lambda lib, h: lib.vorlane_partition_records(h, n, delim[0]))
        return self._plan(
            lambda lib, h: lib.vorlane_partition_records_pattern(h, n, delim, len(delim)))

    # -- chunks --

    def __len__(self):
        self._open_handle()
        return self._count

    def _chunk(self, index):
        """Chunk `index` (from 0) of the current plan; the caller holds the lock."""
        view = _ChunkView()
        if self._lib.vorlane_get_chunk(self._handle, index, ctypes.byref(view)) != 0:
            raise _failure(self._lib)
        return view

    def _normalise_index(self, index):
        index = operator.index(index)
        if index < 0:
            index += self._count
        if not 0 <= index < self._count:
            raise IndexError("chunk index out of range (the plan has %d chunks)" % self._count)
        return index

    def __getitem__(self, index):
        with self._lock:
            self._open_handle()
            view = self._chunk(self._normalise_index(index))
            if view.len == 0:
                return memoryview(b"")
            # The exporter: a ctypes array over the chunk's bytes in the
            # mapping. It holds the file, so the mapping outlives every view,
            # and its weak reference counts it as live until the last view
            # of it is released.
            exporter = (ctypes.c_char * view.len).from_address(view.data)
            exporter._vorlane_file = self
            exports = self._exports
            ref = weakref.ref(exporter, lambda r: exports.pop(id(r), None))
            exports[id(ref)] = ref
            # The mapping is read-only: hand out only a read-only view, and
            # release the writable ones used to build it at once.
            whole = memoryview(exporter)
            as_bytes = whole.cast("B")
            readonly = as_bytes.toreadonly()
            as_bytes.release()
            whole.release()
            return readonly

    def __iter__(self):
        index = 0
        while True:
            with self._lock:
                if index >= len(self):
                    return
                chunk = self[index]
            yield chunk
            index += 1

    def ranges(self):
        """The current plan as a list of (start, end) byte offsets."""
        with self._lock:
            self._open_handle()
            result = []
            for index in range(self._count):
                view = self._chunk(index)
                start = (view.data or 0) - self._base
                result.append((start, start + view.len))
            return result


# ---- Planning from a path ----------------------------------------------------

def plan_partition_ranges(path, n, delimiter=b"\n", source="mmap", window_bytes=1 << 20):
    """Plans n delimiter-aligned partitions straight from a path, reading only
    around each split point; returns a list of (start, end).

    source is "mmap" (map the file whole), "windowed" (map one view of
    window_bytes, at least 64 KiB, at a time) or "pread" (positional reads).
    Nothing stays open afterwards.
    """
    lib = _library()
    raw = _path_bytes(path)
    n = _u64("n", n)
    delim = _delimiter_bytes(delimiter)
    window = _u64("window_bytes", window_bytes)
    if source not in _SOURCE_MODES:
        raise ValueError("source must be 'mmap', 'windowed' or 'pread', not %r" % (source,))
    mode = _SOURCE_MODES[source]

    count = ctypes.c_uint64(0)
    ranges = None
    capacity = 0
    # Ask for the count, then fetch that many; a file that grows in between
    # asks for more, so go round a few times.
    for _ in range(4):
        rc = lib.vorlane_plan_partition_ranges(raw, n, delim, len(delim), mode, window,
                                               ranges, capacity, ctypes.byref(count))
        if rc == 0:
            return [(ranges[i].start, ranges[i].end) for i in range(count.value)]
        if rc != -2:
            raise _failure(lib, os.fspath(path))
        capacity = count.value
        ranges = (_ByteRange * capacity)()
    raise VorlaneError("the file kept changing while it was planned", os.fspath(path))
