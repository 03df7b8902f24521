// The walks tell their observer the course they follow and every position
// before they read there, and an observer never changes what they find.
#include "common/checked_math.h"
#include "scanner/partition_records.h"
#include "scanner/scan_chunks.h"
#include "scanner/walk_observer.h"

#include "support/byte_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlane {
namespace {

using test::bytes_of;
using test::lines;

struct Recorder final : WalkObserver {
    std::vector<WalkCourse> courses;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;  // (step, offset)
    void starting(const WalkCourse& course) override { courses.push_back(course); }
    void next_read(std::uint64_t step, std::uint64_t offset) override { reads.emplace_back(step, offset); }
};

TEST(WalkObserver, PartitioningTellsEverySplitTargetInOrder) {
    std::string text = lines(1 << 20, 100);
    // A long record swallows a few targets: they are told, then skipped.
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
        ASSERT_EQ(by_byte.reads.size(), n - 1) << n;
        for (std::uint64_t i = 1; i < n; ++i)
            EXPECT_EQ(by_byte.reads[i - 1], std::make_pair(i, split_target(i, text.size(), n)));

        Recorder by_pattern;
        partition_records_by_pattern(bytes_of(text), n, bytes_of(line_end), &by_pattern);
        ASSERT_EQ(by_pattern.courses.size(), 1u);
        EXPECT_EQ(by_pattern.courses[0].before, 2u);
        EXPECT_EQ(by_pattern.reads, by_byte.reads);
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
