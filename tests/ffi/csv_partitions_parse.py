"""Every CSV partition parses on its own into exactly the file's records.

A host loads the shared library with ctypes, plans CSV partitions of a
generated file (quoted line feeds, CRLF, doubled quotes, quoted commas,
empty fields) through the handle and all three source modes, and parses
each partition with Python's csv module: the records of all partitions, in
order, must be exactly the records of the whole file. Line partitioning of
the same file is checked to break records, so the file does exercise what
the CSV planner is for.
"""
import csv
import ctypes
import io
import os
import random
import tempfile
import unittest


class ByteRange(ctypes.Structure):
    _fields_ = [("start", ctypes.c_uint64), ("end", ctypes.c_uint64)]


class ChunkView(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("len", ctypes.c_uint64)]


def load_library():
    lib = ctypes.CDLL(os.environ["VORLANE_TEST_LIBRARY"])
    lib.vorlane_open.restype = ctypes.c_void_p
    lib.vorlane_open.argtypes = [ctypes.c_char_p]
    lib.vorlane_free.argtypes = [ctypes.c_void_p]
    lib.vorlane_last_error.restype = ctypes.c_char_p
    lib.vorlane_partition_csv.restype = ctypes.c_uint64
    lib.vorlane_partition_csv.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint8]
    lib.vorlane_get_chunk.restype = ctypes.c_int32
    lib.vorlane_get_chunk.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.POINTER(ChunkView)]
    lib.vorlane_plan_csv_ranges.restype = ctypes.c_int32
    lib.vorlane_plan_csv_ranges.argtypes = [
        ctypes.c_char_p, ctypes.c_uint64, ctypes.c_uint8, ctypes.c_int32, ctypes.c_uint64,
        ctypes.POINTER(ByteRange), ctypes.c_uint64, ctypes.POINTER(ctypes.c_uint64)]
    lib.vorlane_plan_partition_ranges.restype = ctypes.c_int32
    lib.vorlane_plan_partition_ranges.argtypes = [
        ctypes.c_char_p, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_uint64, ctypes.c_int32,
        ctypes.c_uint64, ctypes.POINTER(ByteRange), ctypes.c_uint64, ctypes.POINTER(ctypes.c_uint64)]
    return lib


LIB = load_library()


def generate_csv(rows, seed):
    """A CSV text whose quoted fields hold line feeds, CRLF pairs, doubled
    quotes and commas; records end with CRLF or LF, as real files mix them."""
    rng = random.Random(seed)
    pieces = ["id,name,comment,amount\r\n"]
    for row in range(rows):
        kind = rng.randrange(6)
        if kind == 0:
            comment = '"line one\nline two\nline three"'
        elif kind == 1:
            comment = '"she said ""hi""\r\nthen left, quietly"'
        elif kind == 2:
            comment = '"' + "\n" * rng.randrange(1, 4) + '"'
        elif kind == 3:
            comment = ""
        elif kind == 4:
            comment = '"' + "word, " * rng.randrange(50) + '"'
        else:
            comment = "plain text"
        end = "\r\n" if rng.randrange(3) == 0 else "\n"
        pieces.append(f"{row},name {row},{comment},{rng.randrange(10**6)}{end}")
    return "".join(pieces).encode()


def parse(data):
    return list(csv.reader(io.StringIO(data.decode(), newline="")))


def plan_path(path, n, mode):
    count = ctypes.c_uint64(0)
    status = LIB.vorlane_plan_csv_ranges(path.encode(), n, ord('"'), mode, 65536 * 3, None, 0,
                                         ctypes.byref(count))
    if status == 0:
        return []
    assert status == -2, LIB.vorlane_last_error()
    array = (ByteRange * count.value)()
    status = LIB.vorlane_plan_csv_ranges(path.encode(), n, ord('"'), mode, 65536 * 3, array,
                                         count.value, ctypes.byref(count))
    assert status == 0, LIB.vorlane_last_error()
    return [(r.start, r.end) for r in array[: count.value]]


def plan_lines(path, n):
    count = ctypes.c_uint64(0)
    array = (ByteRange * n)()
    status = LIB.vorlane_plan_partition_ranges(path.encode(), n, b"\n", 1, 2, 0, array, n,
                                               ctypes.byref(count))
    assert status == 0, LIB.vorlane_last_error()
    return [(r.start, r.end) for r in array[: count.value]]


def plan_handle(path, n):
    handle = LIB.vorlane_open(path.encode())
    assert handle, LIB.vorlane_last_error()
    try:
        count = LIB.vorlane_partition_csv(handle, n, ord('"'))
        assert count > 0, LIB.vorlane_last_error()
        ranges, base = [], None
        for i in range(count):
            view = ChunkView()
            assert LIB.vorlane_get_chunk(handle, i, ctypes.byref(view)) == 0
            base = view.data if base is None else base
            ranges.append((view.data - base, view.data - base + view.len))
        return ranges
    finally:
        LIB.vorlane_free(handle)


class CsvPartitionsParse(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.data = generate_csv(20000, seed=15)
        cls.path = os.path.join(cls.dir.name, "quoted.csv")
        with open(cls.path, "wb") as f:
            f.write(cls.data)
        cls.records = parse(cls.data)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def check_partitions(self, ranges, what):
        self.assertEqual(ranges[0][0], 0, what)
        self.assertEqual(ranges[-1][1], len(self.data), what)
        records = []
        for start, end in ranges:
            records.extend(parse(self.data[start:end]))
        self.assertEqual(len(records), len(self.records), what)
        self.assertEqual(records, self.records, what)

    def test_every_partition_parses_into_the_files_records(self):
        for n in (2, 7, 100, 1000, 5000):
            by_handle = plan_handle(self.path, n)
            self.assertGreater(len(by_handle), n // 2, f"n {n}")
            self.check_partitions(by_handle, f"handle, n {n}")
            for mode in (0, 1, 2):
                self.assertEqual(plan_path(self.path, n, mode), by_handle, f"mode {mode}, n {n}")

    def test_line_partitioning_breaks_records_of_this_file(self):
        ranges = plan_lines(self.path, 1000)
        records = []
        for start, end in ranges:
            records.extend(parse(self.data[start:end]))
        self.assertNotEqual(records, self.records)


if __name__ == "__main__":
    unittest.main(verbosity=2)
