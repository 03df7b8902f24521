"""Files and jobs beyond one machine: read a file into a Dask collection in
exactly the partitions asked for, each ending on a record boundary.

    import vorlane.dask

    lines = vorlane.dask.read_text("big.log", 64)      # dask.bag.Bag of lines
    frame = vorlane.dask.read_csv("big.csv", 64)       # dask.dataframe.DataFrame
    frame.groupby("key").sum().compute()

Planning runs on the client with positional reads (bounded memory, fine on
network filesystems), reading only around each split point. Only
(path, start, end) and the reading options travel to the workers, which
read their range with positional reads; nothing mapped crosses a process.
The path must name the same file on every worker (a shared filesystem, or
one machine).

gzip, BGZF and zstd files are read in real partitions too: planned in
uncompressed coordinates on the client, each worker decoding only its own
partition from the unit (BGZF block, zstd frame) or index checkpoint before
it. The index of a gzip file (or of a zstd file whose frames lack their
size) is made once on the client and kept in the cache folder
($XDG_CACHE_HOME/vorlane), where the workers find it by the file's
identity (a worker that does not find it makes it once per process).
"""

from ._dask_csv import read_csv, read_table
from ._dask_files import plan_csv, plan_lines
from ._dask_text import read_text

__all__ = ["read_text", "read_csv", "read_table", "plan_lines", "plan_csv"]
