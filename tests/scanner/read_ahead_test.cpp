// The walks announce where they will read; announcing must never change a
// result, must cover what the walk then reads, and must stay bounded.
#include "common/checked_math.h"
#include "scanner/partition_records.h"
#include "scanner/read_ahead.h"
#include "scanner/scan_chunks.h"

#include "support/byte_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlane {
namespace {

using test::bytes_of;

// Keeps each will_read call as its own batch, so a test can check both the flattened extents from
// all() and the size of every batch.
struct RecordingSink : ReadAhead {
    std::vector<std::vector<Extent>> batches;
    void will_read(std::span<const Extent> batch) override {
        batches.emplace_back(batch.begin(), batch.end());
    }
    std::vector<Extent> all() const {
        std::vector<Extent> out;
        for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
        return out;
    }
    // Linear scan over every recorded extent, each taken as the half-open range [offset, offset +
    // length).
    bool covers(std::uint64_t offset) const {
        for (const auto& b : batches)
            for (const Extent& e : b)
                if (offset >= e.offset && offset < e.offset + e.length) return true;
        return false;
    }
};

// Lines of `line` bytes (the last one a line feed) filling `length` bytes.
std::string lines(std::uint64_t length, std::uint64_t line) {
    std::string s(length, 'x');
    // The line feed sits at line - 1, 2 * line - 1 and so on. For example, lines(250, 100) puts
    // them at 99 and 199 and leaves the last 50 bytes without one.
    for (std::uint64_t i = line - 1; i < length; i += line) s[i] = '\n';
    return s;
}

TEST(TargetLookahead, AnnouncesEveryTargetOnceInOrderInBoundedBatches) {
    // 64 MiB of 100-byte lines: for n = 1000 the targets are about 67 KB apart, and no record is
    // long enough to swallow a target.
    const std::string text = lines(64 << 20, 100);
    for (const std::uint64_t n : {2u, 100u, 1000u}) {
        RecordingSink sink;
        const RangeList with = partition_records_by_byte(bytes_of(text), n, '\n', &sink);
        // Announcing through the sink must leave the plan identical to a walk without one.
        EXPECT_EQ(with, partition_records_by_byte(bytes_of(text), n, '\n')) << n;

        const std::vector<Extent> announced = sink.all();
        ASSERT_EQ(announced.size(), n - 1) << n;
        for (std::uint64_t i = 1; i < n; ++i) {
            const std::uint64_t target = split_target(i, text.size(), n);
            // The byte before the target and the first search window after it.
            EXPECT_EQ(announced[i - 1].offset, target - 1);
            EXPECT_EQ(announced[i - 1].length, 1 + 4096u);
        }
        // Announcements arrive in batches of at most kReadAheadBatch extents.
        for (const auto& batch : sink.batches) EXPECT_LE(batch.size(), kReadAheadBatch);
    }
}

TEST(TargetLookahead, PatternWalkAnnouncesTheBytesBeforeEachTarget) {
    std::string text(8 << 20, 'x');
    // CR LF pairs sit at 98-99, 198-199 and so on, so every 100-byte record ends with the two-byte
    // pattern.
    for (std::size_t i = 98; i + 1 < text.size(); i += 100) text[i] = '\r', text[i + 1] = '\n';
    const std::string crlf = "\r\n";
    RecordingSink sink;
    const RangeList with = partition_records_by_pattern(bytes_of(text), 16, bytes_of(crlf), &sink);
    EXPECT_EQ(with, partition_records_by_pattern(bytes_of(text), 16, bytes_of(crlf)));
    const std::vector<Extent> announced = sink.all();
    ASSERT_EQ(announced.size(), 15u);
    // The pattern walk's first extent starts two bytes before its target, the pattern's length,
    // where the byte walk starts one byte before.
    EXPECT_EQ(announced[0].offset, split_target(1, text.size(), 16) - 2);
}

TEST(TargetLookahead, StaysQuietWhenTargetsAreCloseTogether) {
    // Targets less than 64 KiB apart: the walk reads nearly everything in
    // order, where the system's own read-ahead is the better tool.
    const std::string text = lines(4 << 20, 100);
    RecordingSink sink;
    // (4 MiB) / (32 KiB) gives n = 128, so targets are 32 KiB apart, under the 64 KiB spacing
    // named above.
    partition_records_by_byte(bytes_of(text), (4 << 20) / (32 << 10), '\n', &sink);
    EXPECT_TRUE(sink.batches.empty());
}

TEST(TargetLookahead, NeverRunsMoreThanTheDepthAheadOfTheWalk) {
    RecordingSink sink;
    const std::uint64_t length = std::uint64_t{1} << 40;
    const std::uint64_t count = 1'000'000;
    // Drives the lookahead directly through reached, without any walk. A 2^40-byte length over a
    // million targets keeps the targets about 1 MB apart.
    TargetLookahead lookahead(&sink, length, count, 1, 4096);
    std::uint64_t announced = 0;
    for (std::uint64_t i = 1; i < count; i += 97) {
        lookahead.reached(i);
        // Recounts from scratch each step by summing every batch recorded so far.
        announced = 0;
        for (const auto& b : sink.batches) announced += b.size();
        EXPECT_GE(announced, std::min(count - 1, i + kReadAheadDepth / 2 - 1));  // ahead of i
        EXPECT_LE(announced, i + kReadAheadDepth);                              // but bounded
    }
}

TEST(ProbeLookahead, PredictedExtentsCoverTheProbesOfRegularRecords) {
    const std::string text = lines(32 << 20, 120);
    // Chunk targets of 64 KiB, 100000 and 1 MiB, all far above the 4096-byte target that
    // StaysQuietForSmallTargets shows gets no guesses.
    for (const std::uint64_t target : {64u << 10, 100'000u, 1u << 20}) {
        RecordingSink sink;
        const RangeList chunks = scan_chunks_by_byte(bytes_of(text), target, '\n', &sink);
        EXPECT_EQ(chunks, scan_chunks_by_byte(bytes_of(text), target, '\n')) << target;
        ASSERT_FALSE(sink.batches.empty());
        for (const ByteRange& chunk : chunks) {
            // A chunk's probe is its start plus the target. Once a probe falls past the end
            // nothing is read there, so checking stops.
            const std::uint64_t probe = chunk.start + target;
            if (probe >= text.size()) break;
            EXPECT_TRUE(sink.covers(probe)) << "probe " << probe << " target " << target;
        }
        // No batch of guessed extents exceeds kProbeGuesses.
        for (const auto& batch : sink.batches) EXPECT_LE(batch.size(), kProbeGuesses);
    }
}

TEST(ProbeLookahead, StaysQuietForSmallTargets) {
    const std::string text = lines(1 << 20, 50);
    RecordingSink sink;
    const std::string lf = "\n";
    // A 4096-byte target through the pattern scan must produce no announcements at all.
    scan_chunks_by_pattern(bytes_of(text), 4096, bytes_of(lf), &sink);
    EXPECT_TRUE(sink.batches.empty());
}

}  // namespace
}  // namespace vorlane
