#include "source/partition_source.h"

#include "scanner/partition_records.h"
#include "source/fake_source.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>

namespace vorlane {
namespace {

using test::as_bytes;
using test::FakeSource;
using test::ReadRecord;
using test::Spans;
using test::spans_of;

constexpr std::uint64_t kMiB = 1 << 20;

// Runs the planner and expects a list, not an error.
Spans plan(const ByteSource& source, std::uint64_t n, std::string_view pattern, std::uint64_t max_window) {
    const PlanResult result = partition_source(source, n, as_bytes(pattern), max_window);
    if (const auto* error = std::get_if<SourceError>(&result)) {
        ADD_FAILURE() << "unexpected error: " << error->display();
        return {};
    }
    return spans_of(std::get<RangeList>(result));
}

Spans in_memory(const std::string& data, std::uint64_t n, std::string_view pattern) {
    return spans_of(partition_records_by_pattern(as_bytes(data), n, as_bytes(pattern)));
}

// The reads a source capped at `cap` bytes per call needs to fill each of
// the given windows: the planner asks again for the rest after a short read.
std::vector<ReadRecord> capped(const std::vector<ReadRecord>& windows, std::uint64_t cap) {
    std::vector<ReadRecord> out;
    for (const auto& w : windows) {
        std::uint64_t done = 0;
        while (done < w.returned) {
            const std::uint64_t count = std::min(cap, w.returned - done);
            out.push_back({w.offset + done, w.requested - done, count});
            done += count;
        }
    }
    return out;
}

// 40,000 bytes of 'x' with CR LF at `pair_at` and at 39,998.
std::string crlf_file(std::uint64_t pair_at) {
    std::string data(40000, 'x');
    data.replace(pair_at, 2, "\r\n");
    data.replace(39998, 2, "\r\n");
    return data;
}

// The read sequence is the observable cost of the planner: one read of the
// m bytes before the target and the 4096-byte first window after it, then
// windows of 8192, 16384, ... each starting m - 1 bytes before the end of
// the previous one.
TEST(PartitionSource, CrlfFileReadsTestAndFirstWindowTogetherThenGrowingWindows) {
    FakeSource source(crlf_file(25000));
    EXPECT_EQ(plan(source, 2, "\r\n", kMiB), (Spans{{0, 25002}, {25002, 40000}}));
    EXPECT_EQ(source.log(), (std::vector<ReadRecord>{{19998, 4098, 4098}, {24095, 8192, 8192}}));
}

TEST(PartitionSource, OccurrenceCrossingTheWindowEdgeIsFoundInTheNextWindow) {
    // The CR is the last byte of the first window [20000, 24096).
    FakeSource source(crlf_file(24095));
    EXPECT_EQ(plan(source, 2, "\r\n", kMiB), (Spans{{0, 24097}, {24097, 40000}}));
    EXPECT_EQ(source.log(), (std::vector<ReadRecord>{{19998, 4098, 4098}, {24095, 8192, 8192}}));
}

TEST(PartitionSource, SmallMaxWindowCapsEveryWindow) {
    FakeSource source("abcdefghijklmnopqrstuvwxyzEND0123456789");
    ASSERT_EQ(source.len(), 39u);
    EXPECT_EQ(plan(source, 2, "END", 8), (Spans{{0, 29}, {29, 39}}));
    EXPECT_EQ(source.log(), (std::vector<ReadRecord>{{16, 11, 11}, {25, 8, 8}}));
}

// A window of m bytes moves on by one byte; windows grow to 2m so that each
// moves on by at least m + 1.
TEST(PartitionSource, MaxWindowBelowPatternLengthGrowsWindowsToTwiceThePattern) {
    std::string data(30, 'x');
    data += "ABCDE";
    data += std::string(10, 'x');
    FakeSource source(data);
    EXPECT_EQ(plan(source, 2, "ABCDE", 2), (Spans{{0, 35}, {35, 45}}));
    // The test at target 22 with the first 5-byte window, then 10-byte
    // windows 6 bytes apart.
    EXPECT_EQ(source.log(), (std::vector<ReadRecord>{{17, 10, 10}, {23, 10, 10}, {29, 10, 10}}));
}

// A pattern as long as the window: before, every window re-read all but one
// byte of the one before. The windows now reach 2m and move on by m + 1.
TEST(PartitionSource, PatternAsLongAsTheWindowIsCrossedInFewReads) {
    const std::uint64_t m = 64 * 1024;
    const std::string pattern(m, 'p');
    std::string data(9 * m, 'x');
    data.replace(6 * m, m, pattern);
    FakeSource source(data);
    EXPECT_EQ(plan(source, 2, pattern, m), (Spans{{0, 7 * m}, {7 * m, 9 * m}}));
    EXPECT_EQ(source.log(), (std::vector<ReadRecord>{{3 * m + m / 2, 2 * m, 2 * m},
                                                     {4 * m + m / 2 + 1, 2 * m, 2 * m},
                                                     {5 * m + m / 2 + 2, 2 * m, 2 * m}}));
}

TEST(PartitionSource, ShortReadsFillEachWindowBeforeItIsSearched) {
    FakeSource full(crlf_file(25000));
    FakeSource short_reads(crlf_file(25000));
    short_reads.max_per_read = 1000;
    EXPECT_EQ(plan(short_reads, 2, "\r\n", kMiB), plan(full, 2, "\r\n", kMiB));
    EXPECT_EQ(short_reads.log(), capped(full.log(), 1000));
    EXPECT_GT(short_reads.log().size(), full.log().size());
}

TEST(PartitionSource, ReadErrorIsReturnedUnchangedAndEndsTheCall) {
    struct Case {
        const char* name;
        std::uint64_t fail_at;
        SourceError error;
    };
    const Case cases[] = {
        {"test read with the first window", 1, SourceError::os(5)},
        {"second window", 2, SourceError::fixed(kSizeDoesNotFit)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSource source(crlf_file(25000));
        source.fail_at = c.fail_at;
        source.fail_with = c.error;
        const PlanResult result = partition_source(source, 2, as_bytes("\r\n"), kMiB);
        ASSERT_TRUE(std::holds_alternative<SourceError>(result));
        EXPECT_EQ(std::get<SourceError>(result), c.error);
        EXPECT_EQ(source.log().size(), c.fail_at);  // nothing read after the failure
    }
}

// 100 bytes of 'x' with line feeds at 24, 29, 59 and 89; 4 partitions give
// the targets 25, 50 and 75. Target 25 follows a line feed (the test read
// settles it); 50 and 75 need one window read each.
std::string lines_around_targets() {
    std::string data(100, 'x');
    data[24] = data[29] = data[59] = data[89] = '\n';
    return data;
}

TEST(PartitionSource, SourceDeliveringLessThanItsLength) {
    struct Case {
        const char* name;
        std::uint64_t zero_at;
        std::uint64_t data_kept;  // bytes the source really has; it claims 100
        Spans expected;
    };
    const Case cases[] = {
        {"all reads deliver", 0, 100, {{0, 25}, {25, 60}, {60, 90}, {90, 100}}},
        // An empty test read only means "no match"; the search goes on.
        {"test read returns 0", 1, 100, {{0, 30}, {30, 60}, {60, 90}, {90, 100}}},
        // The window at 50 gets 10 bytes and then 0; the line feed at 59 is
        // in them. At 75 nothing arrives: the rest is the last partition.
        {"bytes end at 60", 0, 60, {{0, 25}, {25, 60}, {60, 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSource source(lines_around_targets().substr(0, c.data_kept));
        source.reported_length = 100;
        source.zero_at = c.zero_at;
        EXPECT_EQ(plan(source, 4, "\n", kMiB), c.expected);
    }
}

TEST(PartitionSource, ZeroReadAtFirstWindowMakesRestTheLastPartition) {
    FakeSource source(lines_around_targets());
    // The test read of target 50 with its window comes back empty: the
    // window is asked for again on its own, and is empty too.
    source.zero_at = 2;
    source.zero_through = 3;
    EXPECT_EQ(plan(source, 4, "\n", kMiB), (Spans{{0, 25}, {25, 100}}));
    EXPECT_EQ(source.log(), (std::vector<ReadRecord>{{24, 76, 76}, {49, 51, 0}, {50, 50, 0}}));
}

// A test read that delivers the m bytes but not the whole first window: the
// window is read again on its own, so nothing short is ever searched.
TEST(PartitionSource, ShortTestReadAsksForTheWindowAgain) {
    FakeSource source(lines_around_targets());
    source.max_per_read = 11;
    source.zero_at = 9;  // target 25 takes 7 reads of 11; then target 50's second
    EXPECT_EQ(plan(source, 4, "\n", kMiB), (Spans{{0, 25}, {25, 60}, {60, 90}, {90, 100}}));
    ASSERT_GE(source.log().size(), 10u);
    EXPECT_EQ(source.log()[7], (ReadRecord{49, 51, 11}));
    EXPECT_EQ(source.log()[8], (ReadRecord{60, 40, 0}));
    EXPECT_EQ(source.log()[9], (ReadRecord{50, 50, 11}));
}

TEST(PartitionSource, NothingToPlanOrSinglePartitionReadsNothing) {
    struct Case {
        const char* name;
        std::string data;
        std::uint64_t n;
        Spans expected;
    };
    const Case cases[] = {
        {"n = 0", "ab\ncd\n", 0, {}},
        {"empty source", "", 5, {}},
        {"n = 1", "ab\ncd\nef", 1, {{0, 8}}},
        {"n = 1 without any delimiter", "abcdef", 1, {{0, 6}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSource source(c.data);
        EXPECT_EQ(plan(source, c.n, "\n", kMiB), c.expected);
        EXPECT_TRUE(source.log().empty());
    }
}

// A source that holds the whole file in memory is planned in memory.
class MappedFake final : public FakeSource {
public:
    using FakeSource::FakeSource;
    std::optional<ByteSpan> mapped_bytes() const override { return bytes(); }
};

TEST(PartitionSource, MappedSourceIsPlannedInMemoryWithoutReads) {
    // CR LF straddles target 3 here: the in-memory rule skips it.
    MappedFake source("ab\r\ncd\r\nef\r\n");
    EXPECT_EQ(plan(source, 4, "\r\n", kMiB), (Spans{{0, 8}, {8, 12}}));
    EXPECT_TRUE(source.log().empty());

    MappedFake lines("ab\ncd\nef\ngh");
    lines.reported_length = 3;  // not consulted: the mapping is the file
    EXPECT_EQ(plan(lines, 4, "\n", kMiB), in_memory(lines.data(), 4, "\n"));
    EXPECT_TRUE(lines.log().empty());
}

TEST(PartitionSource, OneBytePatternOverShortLines) {
    std::string data;
    for (int i = 0; i < 1000; ++i) data += "abcdefg\n";
    FakeSource source(data);
    EXPECT_EQ(plan(source, 4, "\n", kMiB), (Spans{{0, 2000}, {2000, 4000}, {4000, 6000}, {6000, 8000}}));
    // Every target already follows a line feed: one read each.
    EXPECT_EQ(source.log(),
              (std::vector<ReadRecord>{{1999, 4097, 4097}, {3999, 4001, 4001}, {5999, 2001, 2001}}));
}

// Random files built to stress the window walk: long runs of filler with
// pieces of the pattern (prefixes, suffixes, whole copies) dropped in, over
// an alphabet small enough that self-overlapping patterns are common.
TEST(PartitionSource, MatchesInMemoryPartitioningOnRandomInput) {
    std::mt19937_64 rng(0x5eed1234);
    auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
    };
    const std::string fixed_patterns[] = {"\n", "aa", "aba", "abab", "aab", "\r\n", "aaaa"};
    const std::uint64_t windows[] = {1, 2, 3, 5, 8, 16, 64, 4096, kMiB};
    const std::uint64_t caps[] = {UINT64_MAX, UINT64_MAX, 1, 3, 7};

    for (int iteration = 0; iteration < 3000; ++iteration) {
        std::string pattern;
        if (pick(0, 2) == 0) {
            const std::uint64_t m = pick(1, 5);
            for (std::uint64_t k = 0; k < m; ++k) pattern += static_cast<char>('a' + pick(0, 1));
        } else {
            pattern = fixed_patterns[pick(0, std::size(fixed_patterns) - 1)];
        }
        const std::uint64_t length = pick(0, 3) == 0 ? pick(0, 12) : pick(0, 400);
        std::string data;
        while (data.size() < length) {
            switch (pick(0, 5)) {
                case 0: data += pattern; break;
                case 1: data += pattern.substr(0, pick(0, pattern.size())); break;
                case 2: data += pattern.substr(pick(0, pattern.size())); break;
                case 3: data += static_cast<char>('a' + pick(0, 1)); break;
                default: data += std::string(pick(1, 40), 'x'); break;
            }
        }
        data.resize(length);
        const std::uint64_t n = pick(0, 3) == 0 ? pick(0, length + 3) : pick(0, 8);
        const std::uint64_t max_window = windows[pick(0, std::size(windows) - 1)];

        FakeSource source(data);
        source.max_per_read = caps[pick(0, std::size(caps) - 1)];
        const Spans expected = in_memory(data, n, pattern);
        ASSERT_EQ(plan(source, n, pattern, max_window), expected)
            << "iteration " << iteration << " data \"" << data << "\" pattern \"" << pattern << "\" n " << n
            << " max_window " << max_window << " cap " << source.max_per_read;
    }
}

// The read buffer must be sized by what can be read, not by the pattern: a
// pattern of 2^40 bytes over a 100-byte file can never match, and asking
// for a buffer that large would fail. The pattern's memory is a reservation
// that is never touched (PROT_NONE), so any read of it would crash too.
TEST(PartitionSource, HugePatternDoesNotSizeTheBuffer) {
    constexpr std::uint64_t kHuge = std::uint64_t{1} << 40;
    void* reservation = ::mmap(nullptr, kHuge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reservation == MAP_FAILED) GTEST_SKIP() << "cannot reserve 2^40 bytes of address space";

    FakeSource source(std::string(100, 'x'));
    const PlanResult result =
        partition_source(source, 4, ByteSpan(static_cast<const std::uint8_t*>(reservation), kHuge), kMiB);
    ::munmap(reservation, kHuge);

    ASSERT_TRUE(std::holds_alternative<RangeList>(result));
    EXPECT_EQ(spans_of(std::get<RangeList>(result)), (Spans{{0, 100}}));
    // No test read (every target is below m); one window up to the end.
    EXPECT_EQ(source.log(), (std::vector<ReadRecord>{{25, 75, 75}}));
}

}  // namespace
}  // namespace vorlane
