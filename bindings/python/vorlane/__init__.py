"""Cut large files into delimiter-aligned byte ranges: a ctypes binding of libvorlane.

    import vorlane

    with vorlane.open("data.csv") as f:
        f.partition(4)                      # 4 partitions ending after a line feed
        print(f.ranges())                   # [(start, end), ...]
        sizes = [len(view) for view in f]   # read-only, zero-copy memoryviews
        rows = list(csv.reader(io.TextIOWrapper(f.reader(0), newline="")))

    vorlane.plan_partition_ranges("data.csv", 4, source="pread")
    vorlane.read_range("data.csv", start, end)

Chunks are memoryviews straight into the library's read-only mapping of the
file. Closing the file (or leaving its ``with`` block) never fails: views
and readers taken from it stay valid, and the mapping is released once the
file is closed and the last of them is gone.

Failures to open or read a file raise the OSError of the system's errno
(FileNotFoundError, ...); other failures of the library raise VorlaneError;
bad arguments raise TypeError or ValueError.

The shared library is found, in this order, by: an explicit
``vorlane.load(path)``; the VORLANE_LIBRARY environment variable; the
library installed beside this package; the system's loader.

gzip, BGZF and zstd files are planned in uncompressed coordinates (their
format is told from their first bytes):

    with vorlane.open("logs.jsonl.gz") as f:   # a CompressedFile
        f.partition(8)
        rows = f.reader(3).readlines()          # partition 3, decoded

    ranges = vorlane.plan_partition_ranges("logs.jsonl.zst", 8)
    vorlane.read_compressed_range("logs.jsonl.zst", ranges[3])

``vorlane.dask`` reads files into Dask collections in exact partitions.
"""

from ._errors import ErrorCode, VorlaneError
from ._loader import abi_version, capabilities, library_path, load
from ._mapped import MappedFile, open
from ._compressed import CompressedRange, build_index, file_format
from ._compressed_file import CompressedFile
from ._ranges import plan_partition_ranges, read_compressed_range, read_range
from ._reader import ChunkReader

from ._version import VERSION as __version__

__all__ = [
    "__version__",
    "VorlaneError",
    "ErrorCode",
    "MappedFile",
    "ChunkReader",
    "open",
    "plan_partition_ranges",
    "read_range",
    "read_compressed_range",
    "CompressedRange",
    "CompressedFile",
    "build_index",
    "file_format",
    "load",
    "library_path",
    "abi_version",
    "capabilities",
]
