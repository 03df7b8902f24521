"""One library call on a compressed file, for the benchmarks to time and
trace from outside (bench/run_compressed.sh):

    compressed_calls.py index FILE OUT        build the index, write it to OUT
    compressed_calls.py plan FILE N [INDEX]   plan N partitions (with the index in INDEX)
    compressed_calls.py count FILE N [INDEX]  plan N partitions, then count the
                                              line feeds of each, one after the other

Calls the C interface through the binding's declarations only, so nothing
but the call itself reads the file (no format probe, no cache lookup).
"""

import ctypes
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bindings", "python"))
from vorlane import _loader  # noqa: E402
from vorlane._compressed import build_index  # noqa: E402


def plan(lib, path, n, index):
    ranges = (_loader.CompressedRangeRecord * n)()
    count = ctypes.c_uint64()
    rc = lib.vorlane_plan_compressed_ranges(path, index, len(index), n, b"\n", 1, ranges, n,
                                            ctypes.byref(count))
    if rc != 0:
        sys.exit(_loader.last_error(lib))
    return ranges[:count.value]


def main():
    lib = _loader.library()
    what, path = sys.argv[1], os.fsencode(sys.argv[2])
    if what == "index":
        with open(sys.argv[3], "wb") as out:
            out.write(build_index(path))
        return
    index = b""
    if len(sys.argv) > 4:
        with open(sys.argv[4], "rb") as f:
            index = f.read()
    ranges = plan(lib, path, int(sys.argv[3]), index)
    if what == "plan":
        print(len(ranges))
        return
    lines = [0]

    def sink(_context, data, length):
        lines[0] += ctypes.string_at(data, length).count(b"\n")
        return 0

    sink_fn = _loader.SINK(sink)
    for r in ranges:
        if lib.vorlane_stream_compressed_range(path, index, len(index), ctypes.byref(r), sink_fn, None):
            sys.exit(_loader.last_error(lib))
    print(lines[0])


if __name__ == "__main__":
    main()
