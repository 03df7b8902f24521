// The CSV entry points: vorlane_partition_csv on a handle and
// vorlane_plan_csv_ranges from a path. Argument checks and their order, the
// empty-file and plan rules, the two-call protocol, open failures per mode,
// allocation failures, and agreement of the handle and all three modes with
// the definition on random files.
#include <vorlane.h>

#include "platform/platform.h"
#include "platform/platform_seam.h"
#include "scanner/partition_records.h"
#include "support/alloc_failure.h"
#include "support/naive_csv.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using vorlane::test::TempDir;
using vorlane::test::count_open_fds;

// Fill value for outputs; a call that leaves it in place wrote nothing.
constexpr std::uint64_t kSentinel = 0xDEADBEEFCAFEF00DULL;
// Planner failures found after the argument checks, opening the file or the window size, carry
// this prefix; the argument errors do not.
const std::string kPrefix = "range planning failed: ";

using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Maps a null last error to "", so a string compare cannot tell null from empty; tests that need
// null call vorlane_last_error themselves.
std::string last_error_text() {
    const char* text = vorlane_last_error();
    return text ? text : "";
}

// Expected OS-error text: the strerror message, then the number in parentheses after "os error".
std::string os_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

Spans spans_of(const vorlane::RangeList& ranges) {
    Spans out;
    for (const auto& r : ranges) out.emplace_back(r.start, r.end);
    return out;
}

// The handle's current plan, read back through vorlane_get_chunk.
Spans chunks_of(MappedFile* handle) {
    Spans out;
    ChunkView first{}, view{};
    // vorlane_get_chunk returns non-zero past the last chunk, ending the loop; an empty plan
    // yields no pairs.
    for (std::uint64_t i = 0; vorlane_get_chunk(handle, i, &view) == 0; ++i) {
        if (i == 0) first = view;
        // Offsets are measured from chunk 0's data pointer; this gives file offsets as long as the
        // plan starts at byte 0, which holds for each plan in these tests.
        const auto start = static_cast<std::uint64_t>(view.data - first.data);
        out.emplace_back(start, start + view.len);
    }
    return out;
}

// One planner call's results, with the error text taken right after it, before later calls replace
// it.
struct Outcome {
    // 0 on success, -1 on error, -2 when the capacity is too small, count then holding the needed
    // number.
    int32_t status;
    std::uint64_t count;  // kSentinel when not written
    // `capacity` entries preset to kSentinel.
    std::vector<ByteRange> array;
    std::string error;

    // Only the first count entries, capped at the array size, since after -2 count exceeds the
    // array.
    Spans written() const {
        Spans out;
        for (std::uint64_t i = 0; i < count && i < array.size(); ++i) out.emplace_back(array[i].start, array[i].end);
        return out;
    }
    // True when each entry from `from` on still holds kSentinel in both fields; untouched_from(0)
    // means the call wrote no range.
    bool untouched_from(std::uint64_t from) const {
        for (std::uint64_t i = from; i < array.size(); ++i)
            if (array[i].start != kSentinel || array[i].end != kSentinel) return false;
        return true;
    }
};

// Lets gtest print an Outcome after a failed expectation.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "status " << o.status << ", count " << o.count << ", error \"" << o.error << "\"";
}

// quote defaults to '"'; the window 65536 is the smallest mode 1 accepts.
Outcome plan(const std::string& path, std::uint64_t n, int32_t mode, std::uint64_t capacity,
             std::uint64_t window_bytes = 65536, std::uint8_t quote = '"') {
    Outcome out{0, kSentinel, std::vector<ByteRange>(capacity, ByteRange{kSentinel, kSentinel}), ""};
    // Capacity 0 passes null, as the two-call probe does.
    out.status = vorlane_plan_csv_ranges(path.c_str(), n, quote, mode, window_bytes,
                                         capacity ? out.array.data() : nullptr, capacity, &out.count);
    out.error = last_error_text();
    return out;
}

TEST(PlanCsvRanges, ArgumentChecksInOrder) {
    TempDir dir;
    const std::string path = dir.write("a.csv", "a,\"b\nc\"\nd\n");
    std::uint64_t count = kSentinel;
    // Room for the plan in the cases that get past the pointer checks.
    ByteRange array[4];
    struct Case {
        const char* name;
        const char* path;
        std::uint64_t n;
        int32_t mode;
        std::uint64_t window;
        ByteRange* out_ranges;
        std::uint64_t capacity;
        std::uint64_t* out_count;
        std::string expected;
    };
    // Each case leaves the arguments after its own fault broken where it can (mode 7, count 0,
    // null pointers), so its message shows which check runs first: path, out_count, out_ranges
    // against capacity, requested_partitions, source_mode, then the window.
    const Case cases[] = {
        {"null path before everything", nullptr, 0, 7, 0, nullptr, 5, nullptr, "path is null"},
        {"null out_count before the array", path.c_str(), 0, 7, 0, nullptr, 5, nullptr, "out_count is null"},
        {"null array with capacity", path.c_str(), 0, 7, 0, nullptr, 1, &count,
         "out_ranges is null with non-zero capacity"},
        {"count 0 before the mode", path.c_str(), 0, 7, 0, nullptr, 0, &count, "requested_partitions must be > 0"},
        {"mode 3", path.c_str(), 2, 3, 65536, array, 4, &count,
         "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)"},
        {"mode -1", path.c_str(), 2, -1, 65536, array, 4, &count,
         "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)"},
        {"mode 1 window below 64 KiB", path.c_str(), 2, 1, 65535, array, 4, &count,
         kPrefix + "window_bytes must be at least 64 KiB"},
    };
    for (const Case& c : cases) {
        // Reset so each case shows its own call left the count alone.
        count = kSentinel;
        EXPECT_EQ(vorlane_plan_csv_ranges(c.path, c.n, '"', c.mode, c.window, c.out_ranges, c.capacity,
                                          c.out_count),
                  -1)
            << c.name;
        EXPECT_EQ(last_error_text(), c.expected) << c.name;
        EXPECT_EQ(count, kSentinel) << c.name;
    }
    // Modes 0 and 2 ignore the window, 0 included.
    for (int32_t mode : {0, 2}) {
        // A window of 0 is accepted in these two modes.
        const Outcome o = plan(path, 2, mode, 4, 0);
        EXPECT_EQ(o.status, 0) << o;
        // Records end at 8 and 10 in the ten bytes, so two targets give two ranges.
        EXPECT_EQ(o.written(), (Spans{{0, 8}, {8, 10}})) << "mode " << mode;
    }
}

TEST(PlanCsvRanges, OpenFailuresPerMode) {
    TempDir dir;
    const std::string missing = dir.file("missing.csv");
    // Indexed by mode: mode 0 reports only a generic open-or-map text, modes 1 and 2 the OS error
    // for the missing file.
    const std::string expected[] = {kPrefix + "failed to open or map file", kPrefix + os_text(ENOENT),
                                    kPrefix + os_text(ENOENT)};
    // Open descriptors before the calls; the count after must match, so the failed opens leave
    // none behind.
    const std::size_t fds = count_open_fds();
    for (int32_t mode : {0, 1, 2}) {
        const Outcome o = plan(missing, 2, mode, 4);
        EXPECT_EQ(o.status, -1) << "mode " << mode;
        EXPECT_EQ(o.error, expected[mode]) << "mode " << mode;
        EXPECT_EQ(o.count, kSentinel);
        EXPECT_TRUE(o.untouched_from(0));
    }
    EXPECT_EQ(count_open_fds(), fds);
}

TEST(PlanCsvRanges, EmptyFileAndCapacityProtocol) {
    TempDir dir;
    const std::string empty = dir.write("empty.csv", "");
    const std::string path = dir.write("three.csv", "a\n\"b\nc\"\nd\ne\nf\n");  // records end at 2, 8, 10, 12, 14
    for (int32_t mode : {0, 1, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        // An empty file succeeds with count 0 and no range written, even with n at 3.
        const Outcome none = plan(empty, 3, mode, 2);
        EXPECT_EQ(none.status, 0) << none;
        EXPECT_EQ(none.count, 0u);
        EXPECT_TRUE(none.untouched_from(0));

        // Targets 3, 7, 10 over 14 bytes: [0,8) [8,10) [10,14).
        const Outcome probe = plan(path, 4, mode, 0);
        // Capacity 0 is the probe: -2 with the needed count, 3 here because targets 3 and 7 both
        // land on the end at 8, and no error text, as -2 is not an error.
        EXPECT_EQ(probe.status, -2) << probe;
        EXPECT_EQ(probe.count, 3u);
        EXPECT_EQ(probe.error, "");
        // One slot too few: still -2, and not even the two ranges that fit are written.
        const Outcome small = plan(path, 4, mode, 2);
        EXPECT_EQ(small.status, -2) << small;
        EXPECT_TRUE(small.untouched_from(0));
        // Spare slots 3 and 4 stay at kSentinel.
        const Outcome room = plan(path, 4, mode, 5);
        EXPECT_EQ(room.status, 0) << room;
        EXPECT_EQ(room.written(), (Spans{{0, 8}, {8, 10}, {10, 14}}));
        EXPECT_TRUE(room.untouched_from(3));
    }
}

TEST(PartitionCsvHandle, ChecksEmptyFileAndPlanRules) {
    TempDir dir;
    const std::string path = dir.write("a.csv", "a,\"b\nc\"\nd\n");
    const std::string empty_path = dir.write("empty.csv", "");

    // The handle entry returns 0 on failure and leaves the text in the last error.
    EXPECT_EQ(vorlane_partition_csv(nullptr, 0, '"'), 0u);
    EXPECT_EQ(last_error_text(), "handle is null");

    MappedFile* handle = vorlane_open(path.c_str());
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(vorlane_partition_csv(handle, 2, '"'), 2u);
    // A success leaves no error text.
    EXPECT_EQ(last_error_text(), "");
    EXPECT_EQ(chunks_of(handle), (Spans{{0, 8}, {8, 10}}));
    // A failed call keeps the plan.
    EXPECT_EQ(vorlane_partition_csv(handle, 0, '"'), 0u);
    EXPECT_EQ(last_error_text(), "requested_partitions must be > 0");
    EXPECT_EQ(chunks_of(handle), (Spans{{0, 8}, {8, 10}}));
    // The next success replaces it; the error text is cleared.
    EXPECT_EQ(vorlane_partition_csv(handle, 1, '"'), 1u);
    EXPECT_EQ(last_error_text(), "");
    EXPECT_EQ(chunks_of(handle), (Spans{{0, 10}}));
    vorlane_free(handle);

    // An empty file: 0 without a message, also for count 0, and no plan.
    MappedFile* empty = vorlane_open(empty_path.c_str());
    ASSERT_NE(empty, nullptr);
    // Fixed partitioning of an empty file gives zero chunks, an empty plan.
    ASSERT_EQ(vorlane_scan_fixed(empty, 1), 0u);
    EXPECT_EQ(vorlane_partition_csv(nullptr, 0, '"'), 0u);  // leave a message behind
    // The empty-file rule comes before the requested_partitions check: n of 0 returns 0 and the
    // message left by the call above is cleared to null.
    EXPECT_EQ(vorlane_partition_csv(empty, 0, '"'), 0u);
    EXPECT_EQ(vorlane_last_error(), nullptr);
    EXPECT_EQ(chunks_of(empty), Spans{});
    vorlane_free(empty);
}

// The sequential read-ahead is given to the handle's mapping for the walk
// only: the host reads its chunks in any order afterwards.
TEST(PartitionCsvHandle, SequentialReadAheadOnlyDuringTheCall) {
    TempDir dir;
    std::string data;
    // 20,000 records, one in seven holding a quoted LF, so the 100 cuts must step over quoted line
    // feeds.
    for (int i = 0; i < 20000; ++i) data += i % 7 == 0 ? "1,\"x\ny\"\n" : "2,abc\n";
    const std::string path = dir.write("hints.csv", data);
    MappedFile* handle = vorlane_open(path.c_str());
    ASSERT_NE(handle, nullptr);
    std::vector<int> advice;
    std::uint64_t count = 0;
    {
        // Records the advice of each advise call; the residency query gets EIO and other calls 0,
        // and the count below shows the partitioning still completes with that query failing.
        vorlane::platform::testing::ScopedHook hook([&](const vorlane::platform::testing::Call& c) {
            if (c.op == vorlane::platform::testing::Op::kAdvise) advice.push_back(c.advice);
            return c.op == vorlane::platform::testing::Op::kResident ? EIO : 0;
        });
        count = vorlane_partition_csv(handle, 100, '"');
    }
    EXPECT_EQ(count, 100u);
    // Exactly two advise calls, sequential then normal, and no others during the call.
    EXPECT_EQ(advice, (std::vector<int>{static_cast<int>(vorlane::platform::Advice::kSequential),
                                        static_cast<int>(vorlane::platform::Advice::kNormal)}));
    // The hints change nothing in the result: the plan still matches the definition.
    EXPECT_EQ(chunks_of(handle), spans_of(vorlane::test::naive_csv(data, 100, '"')));
    vorlane_free(handle);
}

// The handle and the three modes against the definition, on random files
// over {", LF, comma, a, CR}, with mode-1 views of 64 KiB to 200 KiB.
TEST(PlanCsvRanges, ModesAndHandleAgreeWithTheDefinitionOnRandomFiles) {
    TempDir dir;
    std::mt19937_64 rng(2026);
    // Index 0, the quote, is drawn only through quote_every below; the other bytes come from
    // indices 1 to 4.
    const char alphabet[] = {'"', '\n', ',', 'a', '\r'};
    for (int round = 0; round < 8; ++round) {
        // Lengths around the 1 MiB read window and the view sizes.
        const std::uint64_t length = round == 0 ? (1u << 20) + 1 : 100000 + rng() % 2500000;
        std::string data(length, 'a');
        // Quote density per round % 3: one byte in 4, one in 300, or one in a million, the last
        // leaving nearly unquoted files.
        const std::uint64_t quote_every = round % 3 == 0 ? 4 : round % 3 == 1 ? 300 : 1000000;
        for (char& b : data) {
            if (rng() % quote_every == 0) b = '"';
            else if (rng() % 4 == 0) b = alphabet[1 + rng() % 4];
        }
        const std::string path = dir.write("r" + std::to_string(round) + ".csv", data);
        // One window size per file, 65,536 to 204,800 bytes inclusive, which only mode 1 uses.
        const std::uint64_t view = 65536 + rng() % (200 * 1024 - 65536 + 1);
        MappedFile* handle = vorlane_open(path.c_str());
        ASSERT_NE(handle, nullptr);
        for (std::uint64_t n : {std::uint64_t{2}, std::uint64_t{64}, 1 + rng() % 20000}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", n " + std::to_string(n) + ", view " +
                         std::to_string(view));
            // naive_csv is the definition the handle and the modes are held to.
            const Spans want = spans_of(vorlane::test::naive_csv(data, n, '"'));
            ASSERT_EQ(vorlane_partition_csv(handle, n, '"'), want.size());
            EXPECT_EQ(chunks_of(handle), want);
            for (int32_t mode : {0, 1, 2}) {
                // n + 1 slots, which the test expects to hold any plan, so status must be 0.
                const Outcome o = plan(path, n, mode, n + 1, view);
                EXPECT_EQ(o.status, 0) << "mode " << mode << ": " << o;
                EXPECT_EQ(o.written(), want) << "mode " << mode;
            }
        }
        vorlane_free(handle);
    }
}

// Without quote bytes the result is that of vorlane_partition_records with
// a line feed, and a different quote byte turns '"' into plain text.
TEST(PartitionCsvHandle, WithoutQuotesEqualsLinePartitioning) {
    TempDir dir;
    std::mt19937_64 rng(99);
    std::string data;
    while (data.size() < 300000) data += std::string(1 + rng() % 300, rng() % 2 ? 'a' : '"') + (rng() % 5 ? "\n" : "\r\n");
    const std::string path = dir.write("lines.csv", data);
    MappedFile* handle = vorlane_open(path.c_str());
    ASSERT_NE(handle, nullptr);
    // 300000 matches the file size, so many targets fall on the same line end.
    for (std::uint64_t n : {2, 10, 1000, 300000}) {
        // Line partitioning on LF sets the reference count and plan.
        const std::uint64_t lines = vorlane_partition_records(handle, n, '\n');
        const Spans by_lines = chunks_of(handle);
        // '"' is no quote byte here: only the tab is, and there is none.
        EXPECT_EQ(vorlane_partition_csv(handle, n, '\t'), lines) << "n " << n;
        EXPECT_EQ(chunks_of(handle), by_lines) << "n " << n;
        // Each mode, with the tab as quote and capacity n, must write the same ranges.
        for (int32_t mode : {0, 1, 2}) EXPECT_EQ(plan(path, n, mode, n, 65536, '\t').written(), by_lines);
    }
    vorlane_free(handle);
}

// Every allocation failing in turn: the fence text, the previous plan or
// the caller's outputs untouched, and nothing left open.
TEST(CsvAllocationFailures, GiveTheFenceTextAndLeakNothing) {
    TempDir dir;
    std::string data;
    // 3,000 records, every third (i % 3 == 0) a quoted field holding an LF.
    for (int i = 0; i < 3000; ++i) data += i % 3 ? "a,b\n" : "\"a\nb\",c\n";
    const std::string path = dir.write("alloc.csv", data);
    MappedFile* handle = vorlane_open(path.c_str());
    ASSERT_NE(handle, nullptr);
    // The plan expected from whichever call finally succeeds.
    const Spans want = spans_of(vorlane::test::naive_csv(data, 40, '"'));

    // which 0 is the handle call; 1 to 3 are the path planner in modes 0 to 2.
    for (int which = 0; which < 4; ++which) {
        SCOPED_TRACE("call " + std::to_string(which));
        std::uint64_t n = 0;
        // Fails allocation number n, raising n until a run where the armed failure never fires;
        // that run must succeed and ends the loop.
        for (;; ++n) {
            // Bounds the search so a call that never succeeds fails the test instead of looping.
            ASSERT_LT(n, 1000u) << "the call never got through";
            // A fresh fixed plan of ceil(size / 5000) chunks before each attempt, so `before`
            // differs from the CSV plan and a kept plan is visible.
            ASSERT_EQ(vorlane_scan_fixed(handle, 5000), (data.size() + 4999) / 5000);
            const Spans before = chunks_of(handle);
            const std::size_t fds = count_open_fds();
            std::vector<ByteRange> array(50, ByteRange{kSentinel, kSentinel});
            std::uint64_t count = kSentinel;
            bool ok = false;
            bool fired = false;
            {
                vorlane::test::FailNthAllocation fail(n);
                if (which == 0) ok = vorlane_partition_csv(handle, 40, '"') > 0;
                else ok = vorlane_plan_csv_ranges(path.c_str(), 40, '"', which - 1, 65536, array.data(),
                                                  array.size(), &count) == 0;
                fired = fail.fired();
            }
            // After each attempt, failed or not, the open descriptor count matches.
            EXPECT_EQ(count_open_fds(), fds);
            if (!fired) {
                EXPECT_TRUE(ok) << last_error_text();
                Spans got;
                if (which == 0) got = chunks_of(handle);
                // Only the planner calls fill `got` from the array; which 0 reads the handle
                // instead.
                for (std::uint64_t i = 0; which != 0 && i < count; ++i) got.emplace_back(array[i].start, array[i].end);
                EXPECT_EQ(got, want);
                break;
            }
            EXPECT_FALSE(ok);
            // A failed allocation surfaces as this text naming the entry point, with the call
            // returning failure.
            EXPECT_EQ(last_error_text(), which == 0 ? "internal error: panic in vorlane_partition_csv"
                                                    : "internal error: panic in vorlane_plan_csv_ranges");
            // The failure kept the earlier plan, wrote no count and left the first array slot at
            // kSentinel.
            EXPECT_EQ(chunks_of(handle), before);
            EXPECT_EQ(count, kSentinel);
            EXPECT_EQ(array[0].start, kSentinel);
        }
        // n above 0 means at least one run failed an allocation, so the failure path was reached.
        EXPECT_GT(n, 0u);
    }
    vorlane_free(handle);
}


// ---- vorlane_csv_record_ends ---------------------------------------------------

struct RecordEnds {
    // 0 on success, -1 on error.
    int32_t status;
    // Offsets just past the first and last record-ending LF; kSentinel when not written.
    std::uint64_t first, last;
};

// With want_last false a null last pointer goes in and last keeps kSentinel.
RecordEnds record_ends(const std::string& data, std::uint8_t quote, bool want_last = true) {
    RecordEnds r{0, kSentinel, kSentinel};
    r.status = vorlane_csv_record_ends(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), quote,
                                       &r.first, want_last ? &r.last : nullptr);
    return r;
}

TEST(CsvRecordEnds, FirstAndLastRecordEndOfABuffer) {
    struct Case {
        const char* name;
        std::string data;
        std::uint8_t quote;
        std::uint64_t first, last;
    };
    // Worked: in "\"a\"\"\n\"\"b\"\nx\n" three quotes precede the LF at 4, an odd count, so it is
    // inside a field; six precede the LF at 9, giving first 10 and last 12. With '\n' as quote in
    // "a\nb\nc\n", the LF at 1 sees no quote before it and ends a record at 2, the one at 3 sees
    // one, and the one at 5 sees two and ends at 6.
    const Case cases[] = {
        {"empty", "", '"', 0, 0},
        {"no line feed", "a,b,c", '"', 0, 0},
        {"one record", "a,b\n", '"', 4, 4},
        {"header and a cut record", "h1,h2\n1,2\n3,", '"', 6, 10},
        {"line feed inside quotes", "\"a\nb\",c\nd\n", '"', 8, 10},
        {"doubled quotes count twice", "\"a\"\"\n\"\"b\"\nx\n", '"', 10, 12},
        {"crlf ends at the line feed", "a\r\nb\r\n", '"', 3, 6},
        {"unclosed quote swallows the rest", "a\n\"b\nc\nd\n", '"', 2, 2},
        {"another quote byte", "'a\nb',\"\nc\n", '\'', 8, 10},
        {"quote that is the line feed", "a\nb\nc\n", '\n', 2, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordEnds both = record_ends(c.data, c.quote);
        EXPECT_EQ(both.status, 0);
        // A success leaves the last error null.
        EXPECT_EQ(vorlane_last_error(), nullptr);
        EXPECT_EQ(both.first, c.first);
        EXPECT_EQ(both.last, c.last);
        const RecordEnds first_only = record_ends(c.data, c.quote, false);
        EXPECT_EQ(first_only.first, c.first);
        EXPECT_EQ(first_only.last, kSentinel);
    }
    std::uint64_t first = kSentinel;
    // Null data with length 0 is valid and gives a first end of 0.
    EXPECT_EQ(vorlane_csv_record_ends(nullptr, 0, '"', &first, nullptr), 0);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(vorlane_csv_record_ends(nullptr, 1, '"', &first, nullptr), -1);
    EXPECT_STREQ(vorlane_last_error(), "data is null with non-zero len");
    // Both outputs may be null.
    EXPECT_EQ(vorlane_csv_record_ends(nullptr, 0, '"', nullptr, nullptr), 0);
}

// The same answers as the rule written out byte by byte, on random text
// long enough for the vector searches to cross many blocks.
TEST(CsvRecordEnds, AgreeWithTheRuleOnRandomText) {
    std::mt19937_64 rng(19);
    const char alphabet[] = {'"', '\n', ',', 'a', '\r'};
    for (int round = 0; round < 200; ++round) {
        // 0 to 2999 bytes, so empty buffers come up too.
        std::string data(rng() % 3000, 'a');
        for (char& b : data)
            if (rng() % 6 == 0) b = alphabet[rng() % 5];
        // The rule: an LF ends a record when an even number of quotes precede it; 0 keeps meaning
        // none, as any real end is at least 1.
        std::uint64_t quotes = 0, first = 0, last = 0;
        for (std::uint64_t p = 0; p < data.size(); ++p) {
            if (data[p] == '\n' && quotes % 2 == 0) {
                if (first == 0) first = p + 1;
                last = p + 1;
            }
            if (data[p] == '"') ++quotes;
        }
        SCOPED_TRACE("round " + std::to_string(round));
        const RecordEnds got = record_ends(data, '"');
        EXPECT_EQ(got.first, first);
        EXPECT_EQ(got.last, last);
    }
}

}  // namespace
