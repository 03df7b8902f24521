// The walks tell their observer the course they follow and every position
// before they read there, and an observer never changes what they find.
#include "common/checked_math.h"
#include "scanner/partition_records.h"
#include "scanner/scan_chunks.h"
#include "scanner/walk_observer.h"

#include "support/byte_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vorlane {
namespace {

using test::bytes_of;
using test::lines;

struct Recorder final : WalkObserver {
    std::vector<WalkCourse> courses;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;  // (step, offset)
    // Where each search ran on: (position told last, offset, length).
    struct Stretch {
        std::uint64_t position, offset, length;
    };
    std::vector<Stretch> stretches;
    void starting(const WalkCourse& course) override { courses.push_back(course); }
    void next_read(std::uint64_t step, std::uint64_t offset) override { reads.emplace_back(step, offset); }
    void reading_on(std::uint64_t offset, std::uint64_t length) override {
        stretches.push_back({reads.empty() ? 0 : reads.back().second, offset, length});
    }
};

// Records of `record` bytes ('y' then a line feed) over `length` bytes.
std::string long_records(std::uint64_t length, std::uint64_t record) {
    std::string text(length, 'y');
    for (std::uint64_t i = record - 1; i < length; i += record) text[i] = '\n';
    return text;
}

// The stretches told after position p start at p + `first` and follow one
// another, each searched with `overlap` bytes of the next, and the last one
// holds the delimiter that ends the search (or reaches the end).
void expect_stretches_reach(const Recorder& r, const RangeList& result, const std::string& text,
                            bool partitioning, std::uint64_t first, std::uint64_t overlap) {
    const std::uint64_t length = text.size();
    std::uint64_t expected_start = 0, position = UINT64_MAX;
    for (const auto& s : r.stretches) {
        if (s.position != position) {
            position = s.position;
            expected_start = position + first;
        }
        EXPECT_EQ(s.offset, expected_start) << "position " << position;
        EXPECT_LE(s.offset + s.length, length);
        expected_start = s.offset + s.length - overlap;
        // The search ends in this stretch or a later one: the boundary after
        // the position lies past the stretch's start.
        const auto after = std::find_if(result.begin(), result.end(),
                                        [&](const ByteRange& range) { return range.end > position; });
        ASSERT_NE(after, result.end());
        EXPECT_GT(after->end, s.offset);
    }
    // Every delimiter that a search found far from its position was reached
    // by the stretches told. A partitioning walk skips targets at or before
    // the last boundary and needs no search right after a delimiter.
    std::uint64_t previous = 0;
    for (const auto& [step, position_told] : r.reads) {
        const auto after = std::find_if(result.begin(), result.end(),
                                        [&](const ByteRange& range) { return range.end > position_told; });
        ASSERT_NE(after, result.end());
        if (partitioning) {
            if (position_told <= previous) continue;
            if (text[position_told - 1] == '\n') {
                previous = position_told;
                continue;
            }
            previous = after->end;
        }
        if (after->end <= position_told + first) continue;
        std::uint64_t reach = position_told + first;
        for (const auto& s : r.stretches)
            if (s.position == position_told) reach = std::max(reach, s.offset + s.length);
        EXPECT_GE(reach, after->end) << "position " << position_told;
    }
}

TEST(WalkObserver, PartitioningTellsEverySplitTargetItReadsAtInOrder) {
    std::string text = lines(1 << 20, 100);
    // A long record swallows a few targets: they are skipped, not told.
    for (std::size_t i = 200'000; i < 500'000; ++i) text[i] = 'y';
    const std::string line_end = "x\n";
    for (const std::uint64_t n : {2u, 10u, 1000u}) {
        Recorder by_byte;
        EXPECT_EQ(partition_records_by_byte(bytes_of(text), n, '\n', &by_byte),
                  partition_records_by_byte(bytes_of(text), n, '\n'));
        ASSERT_EQ(by_byte.courses.size(), 1u);
        const WalkCourse& c = by_byte.courses[0];
        EXPECT_EQ(c.kind, WalkKind::kSplitTargets);
        EXPECT_EQ(c.length, text.size());
        EXPECT_EQ(c.count, n);
        EXPECT_EQ(c.before, 1u);  // the byte before a target decides first
        const RangeList plan = partition_records_by_byte(bytes_of(text), n, '\n');
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
        std::uint64_t previous = 0;
        for (std::uint64_t i = 1; i < n; ++i) {
            const std::uint64_t target = split_target(i, text.size(), n);
            if (target <= previous) continue;
            expected.emplace_back(i, target);
            previous = std::find_if(plan.begin(), plan.end(), [&](const ByteRange& r) {
                           return r.end >= target;
                       })->end;
        }
        EXPECT_EQ(by_byte.reads, expected) << n;
        if (n == 1000) {
            EXPECT_LT(expected.size(), n - 1);  // the long record swallowed some
        }

        Recorder by_pattern;
        partition_records_by_pattern(bytes_of(text), n, bytes_of(line_end), &by_pattern);
        ASSERT_EQ(by_pattern.courses.size(), 1u);
        EXPECT_EQ(by_pattern.courses[0].before, 2u);
        EXPECT_EQ(by_pattern.reads, by_byte.reads);
    }
}

// A search through a long record tells each stretch it reads beyond the
// first few KiB, in order and without gaps, up to the delimiter it finds;
// telling changes nothing found.
TEST(WalkObserver, SearchesThroughLongRecordsTellEveryStretch) {
    const std::string lf = "\n", crlf_like = "y\n";
    for (const std::uint64_t record : {100u, 5000u, 70'000u, 1u << 20}) {
        SCOPED_TRACE(record);
        const std::string text = long_records(4 << 20, record);
        for (const std::uint64_t n : {3u, 64u, 1000u}) {
            Recorder by_byte;
            const RangeList plan = partition_records_by_byte(bytes_of(text), n, '\n', &by_byte);
            EXPECT_EQ(plan, partition_records_by_byte(bytes_of(text), n, '\n'));
            expect_stretches_reach(by_byte, plan, text, true, 4096, 0);
            if (record <= 4096) {
                EXPECT_TRUE(by_byte.stretches.empty());
            }

            Recorder by_pattern;
            // (A target between 'y' and its line feed splits the pattern:
            // the pattern plan may differ from the byte plan there.)
            const RangeList pattern_plan =
                partition_records_by_pattern(bytes_of(text), n, bytes_of(crlf_like), &by_pattern);
            EXPECT_EQ(pattern_plan, partition_records_by_pattern(bytes_of(text), n, bytes_of(crlf_like)));
            expect_stretches_reach(by_pattern, pattern_plan, text, true, 4096, 1);
        }
        for (const std::uint64_t t : {1000u, 70'000u}) {
            Recorder scan;
            const RangeList chunks = scan_chunks_by_byte(bytes_of(text), t, '\n', &scan);
            EXPECT_EQ(chunks, scan_chunks_by_byte(bytes_of(text), t, '\n'));
            expect_stretches_reach(scan, chunks, text, false, 4096, 0);
            Recorder scan_pattern;
            EXPECT_EQ(scan_chunks_by_pattern(bytes_of(text), t, bytes_of(lf), &scan_pattern), chunks);
            expect_stretches_reach(scan_pattern, chunks, text, false, 4096, 0);
        }
    }
}

TEST(WalkObserver, NothingToWalkTellsNothing) {
    const std::string text = "a\nb\n";
    Recorder r;
    partition_records_by_byte(bytes_of(text), 1, '\n', &r);
    partition_records_by_byte(bytes_of(std::string()), 5, '\n', &r);
    scan_chunks_by_byte(bytes_of(std::string()), 5, '\n', &r);
    EXPECT_TRUE(r.courses.empty());
    EXPECT_TRUE(r.reads.empty());
}

TEST(WalkObserver, ScanningTellsEachProbeBeforeItsSearch) {
    const std::string text = lines(1 << 20, 120);
    const std::string lf = "\n";
    for (const std::uint64_t t : {1u, 1000u, 100'000u}) {
        Recorder r;
        const RangeList chunks = scan_chunks_by_byte(bytes_of(text), t, '\n', &r);
        EXPECT_EQ(chunks, scan_chunks_by_byte(bytes_of(text), t, '\n'));
        ASSERT_EQ(r.courses.size(), 1u);
        EXPECT_EQ(r.courses[0].kind, WalkKind::kProbes);
        EXPECT_EQ(r.courses[0].stride, t);
        // One probe per chunk whose probe falls inside the text.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
        for (std::uint64_t k = 0; k < chunks.size(); ++k)
            if (chunks[k].start + t < text.size()) expected.emplace_back(k, chunks[k].start + t);
        EXPECT_EQ(r.reads, expected) << t;

        Recorder p;
        scan_chunks_by_pattern(bytes_of(text), t, bytes_of(lf), &p);
        EXPECT_EQ(p.reads, expected) << t;
    }
}

}  // namespace
}  // namespace vorlane
