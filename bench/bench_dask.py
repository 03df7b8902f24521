"""vorlane.dask against Dask's own readers on one generated CSV file, on one
distributed.LocalCluster, side by side in one run.

    VORLANE_LIBRARY=build/libvorlane.so.1 PYTHONPATH=bindings/python \
        /usr/bin/python3 bench/bench_dask.py [--gib 1] [--partitions 16] [--repeat 3]

Three jobs: a line count (read_text(...).count()) and a groupby().sum() of a
read_csv of one file, and the groupby().sum() of a read_csv of a glob of
--files files of --file-mib MiB. On the one file, Dask's readers get
blocksize = file size / partitions, so both sides ask for the same number of
partitions; on the glob, both readers plan with their defaults. Each figure is the time from
building the collection (vorlane's planning on the client included) to the
computed result, with the page cache warm (the file is read once first).
The two sides take turns, each starting on an idle scheduler (a graph
computed twice in a row would find its result still in memory); the table
gives the median of the rounds and the partition counts, the processor
time of the client and the workers (less moved than elapsed time by other
work on the machine), and the load average before and after.
"""

import argparse
import logging
import os
import statistics
import sys
import time

import dask.bag
import dask.dataframe
import distributed
import numpy
import pandas

import vorlane
import vorlane.dask

ROWS_PER_BLOCK = 400_000


def write_csv(path, target, blocks):
    """The header, then the blocks in turn until the file holds `target`
    bytes; written beside and renamed, so a broken run leaves no short file."""
    tmp = path + ".part"
    with open(tmp, "wb") as out:
        out.write(b"key,a,b,x,text\n")
        i = 0
        while out.tell() < target:
            out.write(blocks[i % len(blocks)])
            i += 1
    os.replace(tmp, path)


def generate(path, gib):
    """A CSV of about `gib` GiB: key (1,000 values), two integers, a float
    and a short text (read, not summed), written once and kept for later
    runs. Eight distinct blocks of random rows, repeated to the size (pandas
    writes CSV slowly; the readers cannot tell)."""
    target = int(gib * (1 << 30))
    if os.path.exists(path) and abs(os.path.getsize(path) - target) < target // 20:
        return
    write_csv(path, target, random_blocks())


def generate_many(directory, files, mib):
    """`files` CSV files of about `mib` MiB each, with the rows of generate(),
    each with its header; kept for later runs."""
    target = int(mib * (1 << 20))
    names = [os.path.join(directory, "part-%03d.csv" % i) for i in range(files)]
    if all(os.path.exists(name) and abs(os.path.getsize(name) - target) < target // 20
           for name in names):
        return
    os.makedirs(directory, exist_ok=True)
    blocks = random_blocks()
    for i, name in enumerate(names):
        # Each file starts at another block, so the files differ.
        write_csv(name, target, blocks[i % len(blocks):] + blocks[:i % len(blocks)])


def random_blocks():
    rng = numpy.random.default_rng(12)
    blocks = []
    for _ in range(8):
        frame = pandas.DataFrame({
            "key": numpy.char.add("k", rng.integers(0, 1000, ROWS_PER_BLOCK).astype(str)),
            "a": rng.integers(0, 1_000_000, ROWS_PER_BLOCK),
            "b": rng.integers(-500, 500, ROWS_PER_BLOCK),
            "x": numpy.round(rng.random(ROWS_PER_BLOCK) * 1000, 3),
            "text": numpy.char.add("t", rng.integers(0, 100_000, ROWS_PER_BLOCK).astype(str)),
        })
        blocks.append(frame.to_csv(header=False, index=False).encode())
    return blocks


def load():
    return os.getloadavg()


def settle(client):
    """Waits until the scheduler holds no task: the same graph computed again
    right after would otherwise find its result still in memory."""
    while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
        time.sleep(0.1)


def cpu_seconds(client):
    """The processor time used so far by the client and the workers: less
    moved by other work on the machine than the elapsed time."""
    workers = client.run(time.process_time)
    return time.process_time() + sum(workers.values())


def timed(client, build):
    cpu = cpu_seconds(client)
    start = time.perf_counter()
    collection, compute = build()
    result = compute(collection)
    elapsed = time.perf_counter() - start
    return elapsed, cpu_seconds(client) - cpu, result, collection.npartitions


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--gib", type=float, default=1.0)
    parser.add_argument("--partitions", type=int, default=16)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--data", default=os.path.join("/tmp", "vorlane-bench-dask.csv"))
    parser.add_argument("--files", type=int, default=64,
                        help="files of the glob job (0: no glob job)")
    parser.add_argument("--file-mib", type=float, default=16)
    parser.add_argument("--glob-dir", default=os.path.join("/tmp", "vorlane-bench-dask-glob"))
    args = parser.parse_args()

    generate(args.data, args.gib)
    path = args.data
    size = os.path.getsize(path)
    blocksize = size // args.partitions + 1
    warm = [path]
    pattern = os.path.join(args.glob_dir, "part-*.csv")
    if args.files:
        generate_many(args.glob_dir, args.files, args.file_mib)
        warm += [os.path.join(args.glob_dir, "part-%03d.csv" % i) for i in range(args.files)]
    for name in warm:  # warm the page cache
        with open(name, "rb") as f:
            while f.read(1 << 24):
                pass

    def count(bag):
        return bag.count().compute()

    def group_sum(frame):
        return frame.groupby("key")[["a", "b", "x"]].sum().compute().sort_index()

    def same(a, b):
        if isinstance(a, pandas.DataFrame):
            # Integer sums exactly; float sums up to the order of addition.
            return (a.index.equals(b.index) and a[["a", "b"]].equals(b[["a", "b"]])
                    and numpy.allclose(a["x"], b["x"], rtol=1e-12, atol=0))
        return a == b

    jobs = [
        ("line count", "vorlane.dask.read_text",
         lambda: (vorlane.dask.read_text(path, args.partitions), count),
         "dask.bag.read_text",
         lambda: (dask.bag.read_text(path, blocksize=blocksize, linedelimiter="\n"), count)),
        ("groupby(key).sum()", "vorlane.dask.read_csv",
         lambda: (vorlane.dask.read_csv(path, args.partitions), group_sum),
         "dask.dataframe.read_csv",
         lambda: (dask.dataframe.read_csv(path, blocksize=blocksize), group_sum)),
    ]
    if args.files:
        # Both readers with their defaults: one partition per file of less
        # than 64 MB.
        jobs.append(("glob groupby(key).sum()", "vorlane.dask.read_csv",
                     lambda: (vorlane.dask.read_csv(pattern), group_sum),
                     "dask.dataframe.read_csv",
                     lambda: (dask.dataframe.read_csv(pattern), group_sum)))

    before = load()
    rows = []
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster) as client:
        for job, ours_name, ours, theirs_name, theirs in jobs:
            times = {ours_name: [], theirs_name: []}
            cpus = {ours_name: [], theirs_name: []}
            results = {}
            parts = {}
            for round_ in range(args.repeat):
                for name, build in [(ours_name, ours), (theirs_name, theirs)]:
                    settle(client)
                    seconds, cpu, result, npartitions = timed(client, build)
                    times[name].append(seconds)
                    cpus[name].append(cpu)
                    results[name] = result
                    parts[name] = npartitions
                    print("%-20s %-26s %7.2f s  cpu %7.2f s  (%d partitions)"
                          % (job, name, seconds, cpu, npartitions), file=sys.stderr)
            a, b = results[ours_name], results[theirs_name]
            agree = same(a, b)
            ours_median = statistics.median(times[ours_name])
            theirs_median = statistics.median(times[theirs_name])
            rows.append((job, ours_name, ours_median, parts[ours_name], theirs_name, theirs_median,
                         parts[theirs_name], agree, statistics.median(cpus[ours_name]),
                         statistics.median(cpus[theirs_name])))
    after = load()

    print("File: %s, %.2f GiB, %d partitions asked for; LocalCluster(n_workers=2, "
          "threads_per_worker=1, processes=True); vorlane %s; median of %d rounds."
          % (path, size / (1 << 30), args.partitions, vorlane.__version__, args.repeat))
    print("Load average (1, 5, 15 min): before %.2f %.2f %.2f, after %.2f %.2f %.2f; %d cores."
          % (before + after + (os.cpu_count(),)))
    print()
    print("| job | vorlane.dask | partitions | Dask's own reader | partitions | vorlane / Dask "
          "| processor time, vorlane / Dask | same result |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | --- |")
    for job, ours_name, ours_s, ours_p, theirs_name, theirs_s, theirs_p, agree, ours_cpu, \
            theirs_cpu in rows:
        print("| %s | %.2f s | %d | %.2f s | %d | %.2f | %.1f s / %.1f s = %.2f | %s |"
              % (job, ours_s, ours_p, theirs_s, theirs_p, ours_s / theirs_s, ours_cpu, theirs_cpu,
                 ours_cpu / theirs_cpu, "yes" if agree else "NO"))


if __name__ == "__main__":
    main()
