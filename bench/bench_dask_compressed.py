"""vorlane.dask.read_text against Dask's own dask.bag.read_text on the same
compressed files (bench/make_compressed_data.sh), on one
distributed.LocalCluster of 2 worker processes, side by side in one run.

    VORLANE_LIBRARY=build/libvorlane.so.1 PYTHONPATH=bindings/python \\
        /usr/bin/python3 bench/bench_dask_compressed.py [--partitions 4] [--repeat 3]

The job is a line count, read_text(...).count(). Dask reads a compressed
file as one partition (blocksize=None: it cannot cut one); vorlane.dask
plans --partitions partitions in uncompressed coordinates and each worker
decodes only its own. The zstd files need Debian's python3-zstandard on
Dask's side. Each figure runs from building the collection (vorlane's
planning on the client included, with the index already in its cache: it
is made once, before the rounds, and timed on its own) to the computed
count, page cache warm. The two sides take turns; the table gives medians.
"""

import argparse
import logging
import os
import resource
import statistics
import sys
import tempfile
import time

import dask.bag
import distributed

import vorlane
import vorlane.dask

DIR = os.path.join(os.environ.get("VORLANE_BENCH_DIR", "/var/tmp/vorlane-bench"), "compressed")
FILES = [("gzip", "logs-1g.jsonl.gz", "gzip"), ("BGZF", "logs-1g.jsonl.bgz", "gzip"),
         ("zstd (pzstd)", "logs-1g.jsonl.pz.zst", "zstd"),
         ("zstd (sized frames)", "logs-1g.jsonl.frames.zst", "zstd")]


def settle(client):
    while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
        time.sleep(0.1)


def processor_seconds():
    used = resource.getrusage(resource.RUSAGE_SELF)
    return used.ru_utime + used.ru_stime


def timed(client, build):
    """Wall seconds, processor seconds (workers and this process), the count
    and the partitions."""
    before = sum(client.run(processor_seconds).values()) + processor_seconds()
    start = time.perf_counter()
    bag = build()
    count = bag.count().compute()
    wall = time.perf_counter() - start
    used = sum(client.run(processor_seconds).values()) + processor_seconds() - before
    return wall, used, count, bag.npartitions


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--partitions", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    # The workers and this process share one index cache.
    cache = tempfile.TemporaryDirectory()
    os.environ["XDG_CACHE_HOME"] = cache.name
    rows = []
    before = os.getloadavg()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster) as client:
        for label, name, compression in FILES:
            path = os.path.join(DIR, name)
            with open(path, "rb") as f:  # warm the page cache
                while f.read(1 << 24):
                    pass
            start = time.perf_counter()
            vorlane.plan_partition_ranges(path, 1)  # makes the index, if the file needs one
            index_seconds = time.perf_counter() - start
            times = {"ours": [], "theirs": []}
            cpu = {"ours": [], "theirs": []}
            counts = {}
            parts = {}
            for _ in range(args.repeat):
                for side, build in [
                        ("ours", lambda: vorlane.dask.read_text(path, args.partitions)),
                        ("theirs", lambda: dask.bag.read_text(path, compression=compression,
                                                              blocksize=None, linedelimiter="\n"))]:
                    settle(client)
                    seconds, used, count, npartitions = timed(client, build)
                    times[side].append(seconds)
                    cpu[side].append(used)
                    counts[side] = count
                    parts[side] = npartitions
                    print("%-20s %-6s %7.2f s, processor %.2f s (%d partitions)"
                          % (label, side, seconds, used, npartitions), file=sys.stderr)
            ratio = statistics.median(a / b for a, b in zip(times["ours"], times["theirs"]))
            rows.append((label, os.path.getsize(path), index_seconds,
                         statistics.median(times["ours"]), statistics.median(cpu["ours"]),
                         parts["ours"], statistics.median(times["theirs"]),
                         statistics.median(cpu["theirs"]), parts["theirs"], ratio,
                         counts["ours"] == counts["theirs"]))
    after = os.getloadavg()
    print("Files in %s; LocalCluster(n_workers=2, threads_per_worker=1, processes=True); vorlane %s; "
          "median of %d rounds. Load average (1, 5, 15 min): before %.2f %.2f %.2f, after %.2f %.2f %.2f."
          % ((DIR, vorlane.__version__, args.repeat) + before + after))
    print()
    print("| file | compressed | index or layout, once | vorlane.dask (processor) | partitions "
          "| Dask's own reader (processor) | partitions | vorlane / Dask, paired | same count |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |")
    for (label, size, index_seconds, ours, ours_cpu, p_ours, theirs, theirs_cpu, p_theirs, ratio,
         agree) in rows:
        print("| %s | %d MiB | %.2f s | %.2f s (%.2f s) | %d | %.2f s (%.2f s) | %d | %.2f | %s |"
              % (label, size >> 20, index_seconds, ours, ours_cpu, p_ours, theirs, theirs_cpu,
                 p_theirs, ratio, "yes" if agree else "NO"))


if __name__ == "__main__":
    main()
