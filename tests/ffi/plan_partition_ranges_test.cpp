// vorlane_plan_partition_ranges: argument checks and their order, the
// two-call protocol for the output array, open failures per source mode,
// and agreement of all three modes with in-memory partitioning.
#include <vorlane.h>

#include "platform/platform_seam.h"
#include "scanner/partition_records.h"
#include "support/c_interface.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using vorlane::platform::testing::Call;
using vorlane::platform::testing::Op;
using vorlane::platform::testing::ScopedHook;
using vorlane::test::count_open_fds;
using vorlane::test::TempDir;

// Prefilled into the count and every array entry, so a test can tell whether the call wrote
// anything; the small files here never produce a range boundary or count equal to it.
constexpr std::uint64_t kSentinel = 0xDEADBEEFCAFEF00DULL;
// 2^63 is the smallest delimiter_len the checks reject; kTopBit - 1 still passes them, as
// LimitValuesPassTheChecksAndReachTheFile shows.
constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;
// Source modes 0 (mmap), 1 (windowed) and 2 (pread), in the order the library's own message names
// them.
constexpr int32_t kModes[] = {0, 1, 2};
// Failures after the argument checks carry this prefix, including the window_bytes check and open
// errors; the argument-check messages in the first test do not.
const std::string kPrefix = "range planning failed: ";

using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

constexpr auto last_error_text = vorlane::test::error_text;

// Builds the form expected for errors passed through from the system: the strerror text followed
// by the number, e.g. ENOENT (2) gives "No such file or directory (os error 2)", as the
// open-failure table spells out.
std::string os_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

// Reinterprets the characters in place without copying, so the string must outlive the returned
// pointer.
const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Reference result from the in-memory partitioner over the whole buffer, flattened to pairs so
// gtest can compare it with the spans the C call wrote.
Spans expected_ranges(const std::string& data, std::uint64_t n, std::string_view delimiter) {
    Spans out;
    const auto ranges =
        vorlane::partition_records_by_pattern(vorlane::ByteSpan(bytes_of(data), data.size()), n,
                                              vorlane::ByteSpan(bytes_of(delimiter), delimiter.size()));
    for (const auto& r : ranges) out.emplace_back(r.start, r.end);
    return out;
}

// One call with an array of `capacity` entries prefilled with a sentinel.
struct Outcome {
    int32_t status;
    std::uint64_t count;           // kSentinel when not written
    std::vector<ByteRange> array;  // the whole array after the call
    std::string error;             // empty when vorlane_last_error() is null

    // Takes the first `count` entries, also bounded by the array size: after a -2 the count is the
    // needed size, which can exceed capacity, and then only sentinel entries come back.
    Spans written() const {
        Spans out;
        for (std::uint64_t i = 0; i < count && i < array.size(); ++i)
            out.emplace_back(array[i].start, array[i].end);
        return out;
    }
    // Entries from `from` on that still hold the sentinel.
    bool untouched_from(std::uint64_t from) const {
        // With `from` at or past the end the loop is empty and the result is true, so
        // untouched_from(count) passes when the count fills the array.
        for (std::uint64_t i = from; i < array.size(); ++i)
            if (array[i].start != kSentinel || array[i].end != kSentinel) return false;
        return true;
    }
};

Outcome plan(const std::string& path, std::uint64_t n, std::string_view delimiter, int32_t mode,
             std::uint64_t capacity, std::uint64_t window_bytes = 65536) {
    // Status starts at 0 but is always overwritten by the call; count and every entry start at the
    // sentinel.
    Outcome out{0, kSentinel, std::vector<ByteRange>(capacity, ByteRange{kSentinel, kSentinel}), ""};
    // Capacity 0 passes an explicit null instead of data() of an empty vector, which is the
    // null-with-zero-capacity case the library accepts.
    out.status = vorlane_plan_partition_ranges(path.c_str(), n, bytes_of(delimiter), delimiter.size(), mode,
                                               window_bytes, capacity ? out.array.data() : nullptr, capacity,
                                               &out.count);
    // Read immediately after the call, before any other library call on this thread can replace
    // the text.
    out.error = last_error_text();
    return out;
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "status " << o.status << ", count " << o.count << ", error \"" << o.error << "\"";
    return os;
}

// Plans with enough room and expects success.
Spans plan_ok(const std::string& path, std::uint64_t n, std::string_view delimiter, int32_t mode,
              std::uint64_t window_bytes = 65536) {
    // A capacity of n + 2 leaves entries beyond the requested partitions, so untouched_from(count)
    // can catch writes past the reported count.
    const Outcome o = plan(path, n, delimiter, mode, n + 2, window_bytes);
    EXPECT_EQ(o.status, 0) << "mode " << mode << ": " << o;
    EXPECT_TRUE(o.error.empty()) << o.error;
    EXPECT_TRUE(o.untouched_from(o.count)) << "entries past the count were written";
    return o.written();
}

// Counts every platform call on this thread, hints included.
struct AnyCall {
    // Hook callbacks return 0 to let a call proceed; the fault-injection tests return an errno
    // instead to make that operation fail. The hook stays installed as long as this object lives.
    std::vector<Op> ops;
    ScopedHook hook{[this](const Call& c) {
        ops.push_back(c.op);
        return 0;
    }};
};

class PlanPartitionRanges : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(PlanPartitionRanges, ArgumentChecksRunInOrderWithoutTouchingTheSystem) {
    const std::string missing = dir.file("missing");
    // A one-byte newline is the delimiter wherever a valid one is needed.
    const std::uint8_t newline = '\n';
    struct Case {
        const char* name;
        const char* path;
        std::uint64_t n;
        const std::uint8_t* delimiter;
        std::uint64_t delimiter_len;
        int32_t mode;
        std::uint64_t window_bytes;
        bool null_ranges;
        std::uint64_t capacity;
        bool null_count;
        const char* message;
    };
    // Each row also breaks every check after its own, so only the order
    // decides which message comes out.
    const Case cases[] = {
        {"path null", nullptr, 0, nullptr, 0, 7, 0, true, 5, true, "path is null"},
        {"delimiter_len 0 with null delimiter", missing.c_str(), 0, nullptr, 0, 7, 0, true, 5, true,
         "delimiter_len must be > 0"},
        {"null delimiter", missing.c_str(), 0, nullptr, 1, 7, 0, true, 5, true, "delimiter is null"},
        {"delimiter_len 2^63", missing.c_str(), 0, &newline, kTopBit, 7, 0, true, 5, true,
         "delimiter_len exceeds supported range"},
        {"delimiter_len 2^64 - 1", missing.c_str(), 0, &newline, UINT64_MAX, 7, 0, true, 5, true,
         "delimiter_len exceeds supported range"},
        {"out_count null", missing.c_str(), 0, &newline, 1, 7, 0, true, 5, true, "out_count is null"},
        {"out_ranges null with capacity 1", missing.c_str(), 0, &newline, 1, 7, 0, true, 1, false,
         "out_ranges is null with non-zero capacity"},
        {"requested_partitions 0", missing.c_str(), 0, &newline, 1, 7, 0, true, 0, false,
         "requested_partitions must be > 0"},
        {"source_mode 3", missing.c_str(), 1, &newline, 1, 3, 0, false, 2, false,
         "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)"},
        {"source_mode -1", missing.c_str(), 1, &newline, 1, -1, 0, false, 2, false,
         "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)"},
        {"source_mode INT32_MIN", missing.c_str(), 1, &newline, 1, INT32_MIN, 0, false, 2, false,
         "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)"},
    };
    // The rows trace the order path, delimiter_len zero, delimiter null, delimiter_len range,
    // out_count, out_ranges against capacity, requested_partitions, source_mode; window_bytes 0 is
    // never reached, since mode 7 or an earlier failure stops the call first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two real entries, so a row that passes a non-null array would show any write, even on an
        // error path.
        std::vector<ByteRange> ranges(2, ByteRange{kSentinel, kSentinel});
        std::uint64_t count = kSentinel;
        AnyCall calls;
        const int32_t status = vorlane_plan_partition_ranges(
            c.path, c.n, c.delimiter, c.delimiter_len, c.mode, c.window_bytes,
            c.null_ranges ? nullptr : ranges.data(), c.capacity, c.null_count ? nullptr : &count);
        EXPECT_EQ(status, -1);
        EXPECT_EQ(last_error_text(), c.message);
        // On a failed argument check neither the count nor the array is written.
        EXPECT_EQ(count, kSentinel);
        for (const auto& r : ranges) EXPECT_TRUE(r.start == kSentinel && r.end == kSentinel);
        // No platform call at all: every check runs before the file is opened.
        EXPECT_EQ(calls.ops, std::vector<Op>{});
    }
}

TEST_F(PlanPartitionRanges, LimitValuesPassTheChecksAndReachTheFile) {
    const std::string missing = dir.file("missing");
    const std::uint8_t newline = '\n';
    const struct {
        const char* name;
        std::uint64_t delimiter_len;
        bool null_ranges;
        std::uint64_t capacity;
    } cases[] = {
        {"out_ranges null with capacity 0", 1, true, 0},
        // Never read: the open fails first.
        {"delimiter_len 2^63 - 1", kTopBit - 1, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteRange range{kSentinel, kSentinel};
        std::uint64_t count = kSentinel;
        AnyCall calls;
        // Mode 0 with window_bytes 0 on a missing file: reaching the open failure proves both
        // limit values passed every argument check.
        EXPECT_EQ(vorlane_plan_partition_ranges(missing.c_str(), 2, &newline, c.delimiter_len, 0, 0,
                                                c.null_ranges ? nullptr : &range, c.capacity, &count),
                  -1);
        EXPECT_EQ(last_error_text(), kPrefix + "failed to open or map file");
        // The first platform operation is the open, so nothing is read before it.
        EXPECT_EQ(calls.ops.at(0), Op::kOpen);
        EXPECT_EQ(count, kSentinel);
        EXPECT_TRUE(range.start == kSentinel && range.end == kSentinel);
    }
}

TEST_F(PlanPartitionRanges, TooSmallArrayReportsTheNeededCountAndLeavesItUntouched) {
    const std::string path = dir.write("lines", "abc\ndef\nghi\njkl\n");
    // Each four-byte line ends its own range: "abc\n" fills bytes 0 to 3, so the first range is
    // [0, 4) and the newline belongs to it.
    const Spans expected{{0, 4}, {4, 8}, {8, 12}, {12, 16}};
    for (const int32_t mode : kModes) {
        SCOPED_TRACE(::testing::Message() << "mode " << mode);
        // A failure first, so a stale error text would show.
        ASSERT_EQ(plan(dir.file("missing"), 4, "\n", mode, 0).status, -1);

        // Capacity 0 with a null array asks only for the size: status -2, the needed count in
        // `count`, and no error text. An empty text after the forced failure shows that -2 clears
        // the stale message.
        Outcome o = plan(path, 4, "\n", mode, 0);  // null array, capacity 0
        EXPECT_EQ(o.status, -2) << o;
        EXPECT_EQ(o.count, 4u);
        EXPECT_EQ(o.error, "");

        ASSERT_EQ(plan(dir.file("missing"), 4, "\n", mode, 0).status, -1);
        // Capacity 3 is one short of the needed 4: still -2 and the count, and nothing in the
        // array is written, not even the first three ranges.
        o = plan(path, 4, "\n", mode, 3);
        EXPECT_EQ(o.status, -2) << o;
        EXPECT_EQ(o.count, 4u);
        EXPECT_TRUE(o.untouched_from(0));
        EXPECT_EQ(o.error, "");

        // The second half of the two-call protocol: a capacity equal to the reported count
        // succeeds.
        o = plan(path, 4, "\n", mode, o.count);
        EXPECT_EQ(o.status, 0) << o;
        EXPECT_EQ(o.written(), expected);

        // A larger array than needed: only the first four entries change, and the other three keep
        // the sentinel.
        o = plan(path, 4, "\n", mode, 7);
        EXPECT_EQ(o.status, 0) << o;
        EXPECT_EQ(o.count, 4u);
        EXPECT_EQ(o.written(), expected);
        EXPECT_TRUE(o.untouched_from(4));
    }
}

TEST_F(PlanPartitionRanges, OpenFailuresPerMode) {
    const std::string missing = dir.file("missing");
    // Opening the temporary directory as a file fails with EISDIR in the modes that report the
    // system error.
    const std::string directory = dir.path().string();
    const struct {
        const char* name;
        std::string path;
        int32_t mode;
        std::string message;
    } cases[] = {
        {"missing, mmap", missing, 0, kPrefix + "failed to open or map file"},
        {"missing, windowed", missing, 1, kPrefix + "No such file or directory (os error 2)"},
        {"missing, pread", missing, 2, kPrefix + "No such file or directory (os error 2)"},
        {"directory, mmap", directory, 0, kPrefix + "failed to open or map file"},
        {"directory, windowed", directory, 1, kPrefix + os_text(EISDIR)},
        {"directory, pread", directory, 2, kPrefix + os_text(EISDIR)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the open descriptors before and after shows that a failed open leaves nothing
        // open.
        const std::size_t fds_before = count_open_fds();
        const Outcome o = plan(c.path, 3, "\n", c.mode, 4);
        EXPECT_EQ(o.status, -1);
        EXPECT_EQ(o.error, c.message);
        EXPECT_EQ(o.count, kSentinel);
        EXPECT_TRUE(o.untouched_from(0));
        EXPECT_EQ(count_open_fds(), fds_before);
    }
}

TEST_F(PlanPartitionRanges, EmptyFileHasNoRangesInEveryMode) {
    const std::string path = dir.write("empty", "");
    for (const int32_t mode : kModes) {
        SCOPED_TRACE(::testing::Message() << "mode " << mode);
        // An empty file succeeds with zero ranges and writes no entry, even with room for four.
        Outcome o = plan(path, 3, "\n", mode, 4);
        EXPECT_EQ(o.status, 0) << o;
        EXPECT_EQ(o.count, 0u);
        EXPECT_TRUE(o.untouched_from(0));
        EXPECT_EQ(o.error, "");
        // With zero ranges needed, a null array of capacity 0 is enough, so the result is 0 and
        // not -2.
        o = plan(path, 3, "\r\n", mode, 0);
        EXPECT_EQ(o.status, 0) << o;
        EXPECT_EQ(o.count, 0u);
    }
}

TEST_F(PlanPartitionRanges, WindowBytesMatterOnlyInWindowedMode) {
    const std::string path = dir.write("lines", "abc\ndef\nghi\njkl\n");
    // 16 bytes split in two: the halfway point 8 lies just past the second newline at 7, giving
    // [0, 8) and [8, 16).
    const Spans expected{{0, 8}, {8, 16}};
    {
        AnyCall calls;
        // 65535 is one byte below the 64 KiB minimum, and windowed mode rejects it.
        const Outcome o = plan(path, 2, "\n", 1, 4, 65535);
        EXPECT_EQ(o.status, -1);
        EXPECT_EQ(o.error, kPrefix + "window_bytes must be at least 64 KiB");
        EXPECT_EQ(o.count, kSentinel);
        EXPECT_EQ(calls.ops, std::vector<Op>{});  // rejected before the file is opened
    }
    // Exactly 65536 is accepted.
    EXPECT_EQ(plan_ok(path, 2, "\n", 1, 65536), expected);
    // Modes 0 and 2 ignore window_bytes, so 0 and 65535 pass there and give the same ranges.
    EXPECT_EQ(plan_ok(path, 2, "\n", 0, 0), expected);
    EXPECT_EQ(plan_ok(path, 2, "\n", 2, 0), expected);
    EXPECT_EQ(plan_ok(path, 2, "\n", 0, 65535), expected);
}

// Failures the system can produce only rarely, injected through the seam:
// each must come out as the prefix and the error's text, leave the count
// alone and close whatever the call had opened.
TEST_F(PlanPartitionRanges, SystemFailuresAreReportedWithThePrefixAndReleaseEverything) {
    // A single newline far past the first 64 KiB, so planning has to map or read beyond the first
    // window to reach it.
    std::string data(300000, 'x');
    data[250000] = '\n';
    const std::string path = dir.write("data", data);
    const struct {
        const char* name;
        int32_t mode;
        Op failing;
        int error_number;
        std::string message;
    } cases[] = {
        {"mmap: mapping object", 0, Op::kMap, ENOMEM, kPrefix + "failed to open or map file"},
        {"mmap: view", 0, Op::kMapView, ENOMEM, kPrefix + "failed to open or map file"},
        {"windowed: open", 1, Op::kOpen, EACCES, kPrefix + os_text(EACCES)},
        {"windowed: size", 1, Op::kSize, EIO, kPrefix + os_text(EIO)},
        {"windowed: mapping object", 1, Op::kMap, ENODEV, kPrefix + os_text(ENODEV)},
        {"windowed: view while planning", 1, Op::kMapView, ENOMEM, kPrefix + os_text(ENOMEM)},
        {"pread: open", 2, Op::kOpen, EMFILE, kPrefix + os_text(EMFILE)},
        {"pread: size", 2, Op::kSize, EOVERFLOW, kPrefix + os_text(EOVERFLOW)},
        {"pread: read while planning", 2, Op::kRead, EIO, kPrefix + os_text(EIO)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t fds_before = count_open_fds();
        std::vector<Op> ops;
        Outcome o{};
        {
            // Every call of the chosen operation fails with the given errno; all other operations
            // proceed.
            ScopedHook hook([&](const Call& call) {
                ops.push_back(call.op);
                return call.op == c.failing ? c.error_number : 0;
            });
            // The hook's block ends before descriptors are counted, so the counting is neither
            // recorded nor failed.
            o = plan(path, 2, "\n", c.mode, 4);
        }
        EXPECT_EQ(o.status, -1);
        EXPECT_EQ(o.error, c.message);
        EXPECT_EQ(o.count, kSentinel);
        EXPECT_TRUE(o.untouched_from(0));
        EXPECT_EQ(count_open_fds(), fds_before);
        // Counts how often an operation was seen in this case's recorded sequence.
        const auto n = [&](Op op) { return std::count(ops.begin(), ops.end(), op); };
        // Acquired handles (failed acquisitions excluded) are all closed.
        const auto failed_acquisitions = (c.failing == Op::kOpen || c.failing == Op::kMap) ? 1 : 0;
        EXPECT_EQ(n(Op::kClose), n(Op::kOpen) + n(Op::kMap) - failed_acquisitions);
        // Each view that was mapped is unmapped; a failed view mapping has nothing to unmap.
        EXPECT_EQ(n(Op::kUnmapView), n(Op::kMapView) - (c.failing == Op::kMapView ? 1 : 0));
    }
}

// The text is cut to 255 bytes. No path or number makes the message this
// long on a system whose messages are short; then only the untruncated
// composition can be checked.
// The longest message the system has, behind the prefix, stored whole or cut
// at 255 bytes (no system message here is long enough to need the cut).
TEST_F(PlanPartitionRanges, LongestSystemMessageIsStoredWithThePrefix) {
    int longest = 1;
    // Searches errno values 1 to 4095 for the one with the longest strerror text.
    for (int e = 1; e < 4096; ++e)
        if (std::strlen(std::strerror(e)) > std::strlen(std::strerror(longest))) longest = e;
    const std::string full = kPrefix + os_text(longest);

    Outcome o{};
    {
        // Fails the open in pread mode, which passes the system's text through behind the prefix.
        ScopedHook hook([&](const Call& call) { return call.op == Op::kOpen ? longest : 0; });
        o = plan(dir.file("missing"), 2, "\n", 2, 0);
    }
    EXPECT_EQ(o.status, -1);
    // substr(0, 255) is the whole string when it is shorter, so the same check covers both the
    // stored-whole and the cut case.
    EXPECT_EQ(o.error, full.substr(0, 255));
}

// Random files and delimiters, self-overlapping ones included: every mode
// must give exactly the in-memory partitioner's ranges. Files reach a few
// hundred KiB with long records, so windows grow and mode 1 moves its view.
TEST_F(PlanPartitionRanges, AllModesMatchInMemoryPartitioning) {
    // A fixed seed makes the generated files the same on every run, so a failure can be
    // reproduced.
    std::mt19937_64 rng(20240611);
    auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
    };
    // Includes delimiters whose occurrences can overlap themselves, such as "aa", "aba" and
    // "abab", where a match can start inside the previous one.
    const std::string delimiters[] = {"\n", "\r\n", "aa", "aba", "abab", "aaab", "\n\n\n"};
    // The 64 KiB minimum, an uneven size, and 1 GiB, which is larger than any generated file.
    const std::uint64_t windows[] = {65536, 3 * 65536 + 7, 1u << 30};
    for (int file = 0; file < 120; ++file) {
        const std::string delimiter = delimiters[pick(0, std::size(delimiters) - 1)];
        // One file in four is up to 400000 bytes long; the rest stay at most 3000.
        const std::uint64_t length = pick(0, 3) == 0 ? pick(0, 400000) : pick(0, 3000);
        const std::uint64_t gap = pick(0, 1) ? 30 : 20000;  // typical distance between pieces
        std::string data;
        while (data.size() < length) {
            switch (pick(0, 4)) {
                case 0: data += delimiter; break;
                // A prefix of the delimiter, possibly empty or whole, creating near-matches that
                // must not end a range.
                case 1: data += delimiter.substr(0, pick(0, delimiter.size())); break;
                case 2: data += static_cast<char>("ab\r\n"[pick(0, 3)]); break;
                default: data += std::string(pick(1, gap), 'x'); break;
            }
        }
        // The last piece may overshoot; resizing makes the length exact, which can also cut a
        // delimiter at the end of the file.
        data.resize(length);
        const std::string path = dir.write("f" + std::to_string(file), data);
        // Two partition counts per file: a small one and one that can exceed the number of
        // records.
        for (const std::uint64_t n : {pick(1, 4), pick(1, 60)}) {
            const Spans expected = expected_ranges(data, n, delimiter);
            for (const int32_t mode : kModes) {
                // The window size is chosen per mode; only mode 1 uses it. ASSERT stops at the
                // first mismatch so the trace names it.
                ASSERT_EQ(plan_ok(path, n, delimiter, mode, windows[pick(0, 2)]), expected)
                    << "file " << file << " length " << length << " n " << n << " mode " << mode
                    << " delimiter \"" << delimiter << "\"";
            }
        }
    }
}

// Records longer than the largest window (1 MiB): the forward search climbs
// the window ladder to its top and keeps going.
TEST_F(PlanPartitionRanges, AllModesMatchInMemoryPartitioningAcrossLongRecords) {
    std::string data(5 * 1024 * 1024 + 123, 'x');
    // The pairs at 3200000 and 3200002 are adjacent, giving "\r\n\r\n"; for the "\n" delimiter
    // these pairs hold the only newlines.
    for (std::uint64_t at : {1500000u, 3200000u, 3200002u, 4900000u}) data.replace(at, 2, "\r\n");
    // Five 'a' in a row: overlapping occurrences of "aaa", of which only the
    // first may end a partition. Half a MiB past the targets just before it,
    // so the search reaches it only after several doublings.
    data.replace(1048575 + 1048576 / 2 - 3, 5, "aaaaa");
    const std::string path = dir.write("long", data);
    // Shared by every hook below and never reset, so it ends as the largest read length over all
    // delimiters, counts and modes.
    std::uint64_t largest_read = 0;
    for (const std::string delimiter : {"\r\n", "aaa", "\n"}) {
        for (const std::uint64_t n : {2u, 3u, 5u, 16u}) {
            const Spans expected = expected_ranges(data, n, delimiter);
            for (const int32_t mode : kModes) {
                // Records the length of every read call; only the reads matter for the final
                // check.
                ScopedHook hook([&](const Call& c) {
                    if (c.op == Op::kRead) largest_read = std::max(largest_read, c.length);
                    return 0;
                });
                EXPECT_EQ(plan_ok(path, n, delimiter, mode), expected)
                    << "n " << n << " mode " << mode << " delimiter \"" << delimiter << "\"";
            }
        }
    }
    // Positional reads show the window sizes: they grow up to 1 MiB, which
    // searches through several MiB without a delimiter reach, and no further.
    EXPECT_EQ(largest_read, 1u << 20);
}

// Several threads plan different files in every mode at once, with failing
// calls in between: results equal the single-threaded ones and each thread
// reads back only its own error text.
class PlanPartitionRangesThreads : public PlanPartitionRanges {};

TEST_F(PlanPartitionRangesThreads, ConcurrentPlanningGivesSingleThreadedResults) {
    constexpr int kThreads = 4;
    std::vector<std::string> paths;
    std::vector<std::vector<Spans>> expected;  // [file][mode]
    for (int f = 0; f < kThreads; ++f) {
        std::string data;
        // Line lengths cycle through 0 to 299 'x' plus "\r\n"; each file's target size grows by
        // 40000 bytes, so every thread's file differs.
        for (int line = 0; data.size() < 150000u + 40000u * static_cast<unsigned>(f); ++line)
            data += std::string(static_cast<std::size_t>((line * 37 + f * 11) % 300), 'x') + "\r\n";
        paths.push_back(dir.write("t" + std::to_string(f), data));
        expected.emplace_back();
        // Expected results are computed single-threaded, before any thread starts.
        for (const int32_t mode : kModes) expected.back().push_back(plan_ok(paths.back(), 9, "\r\n", mode));
    }
    // A different failure per thread.
    const std::string missing = dir.file("missing");
    // Rows 0 and 3 come from the argument checks without prefix; rows 1 and 2 come from later
    // stages and carry it.
    const std::string failure_texts[kThreads] = {
        "path is null",
        kPrefix + "No such file or directory (os error 2)",
        kPrefix + "window_bytes must be at least 64 KiB",
        "requested_partitions must be > 0",
    };
    auto fail_as = [&](int t) {
        std::uint64_t count = 0;
        const std::uint8_t newline = '\n';
        switch (t) {
            case 0: vorlane_plan_partition_ranges(nullptr, 2, &newline, 1, 0, 0, nullptr, 0, &count); break;
            case 1:
                // Mode 2 on the missing file reports the system's text.
                vorlane_plan_partition_ranges(missing.c_str(), 2, &newline, 1, 2, 0, nullptr, 0, &count);
                break;
            case 2:
                // Windowed mode with 65535 fails the window-size check.
                vorlane_plan_partition_ranges(missing.c_str(), 2, &newline, 1, 1, 65535, nullptr, 0, &count);
                break;
            default:
                // requested_partitions 0 with a null array of capacity 0.
                vorlane_plan_partition_ranges(missing.c_str(), 0, &newline, 1, 0, 0, nullptr, 0, &count);
                break;
        }
    };

    // Each thread writes only its own element, so no lock is needed; the results are read after
    // every join.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            int& bad = mismatches[static_cast<std::size_t>(t)];
            for (int round = 0; round < 6; ++round) {
                for (int k = 0; k < kThreads; ++k) {
                    // Rotating the file and the mode by thread and round keeps the threads on
                    // different files and modes at the same moment.
                    const int f = (t + k) % kThreads;
                    const int32_t mode = kModes[(round + k) % 3];
                    fail_as(t);
                    // Checked right after this thread's own failure; if the error text were not
                    // per thread, another thread's failure could appear here.
                    if (last_error_text() != failure_texts[t]) ++bad;
                    // Twelve entries are more than the nine partitions requested.
                    const Outcome o = plan(paths[static_cast<std::size_t>(f)], 9, "\r\n", mode, 12);
                    if (o.status != 0 || !o.error.empty() ||
                        o.written() != expected[static_cast<std::size_t>(f)][static_cast<std::size_t>(mode)])
                        ++bad;
                    // A successful plan leaves no error behind, so the failure from fail_as must
                    // have been cleared.
                    if (vorlane_last_error() != nullptr) ++bad;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
