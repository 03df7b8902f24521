#include "source/partition_csv_source.h"

#include "platform/platform_seam.h"
#include "scanner/partition_csv.h"
#include "source/fake_source.h"
#include "source/mmap_source.h"
#include "source/pread_source.h"
#include "source/windowed_source.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

namespace vorlane {
namespace {

using test::FakeSource;
using test::ReadRecord;
using test::Spans;
using test::as_bytes;
using test::spans_of;

Spans plan(const ByteSource& source, std::uint64_t n, std::uint64_t window) {
    const PlanResult result = partition_csv_source(source, n, '"', window);
    if (const auto* error = std::get_if<SourceError>(&result)) {
        ADD_FAILURE() << "unexpected error: " << error->display();
        return {};
    }
    return spans_of(std::get<RangeList>(result));
}

Spans in_memory(const std::string& data, std::uint64_t n) {
    return spans_of(partition_csv(as_bytes(data), n, '"'));
}

// Records of `record` bytes, every fifth one with a quoted line feed.
std::string csv_lines(std::uint64_t records, std::uint64_t record) {
    std::string data;
    for (std::uint64_t r = 0; r < records; ++r) {
        std::string line(record - 1, 'a');
        if (r % 5 == 0) line.replace(1, 4, "\"\n\n\"");
        data += line + '\n';
    }
    return data;
}

TEST(PartitionCsvSource, ReadsFrontToBackInWindowsAndStopsAfterLastBoundary) {
    // 1000 records of 100 bytes; 4 partitions: targets 25,000, 50,000 and
    // 75,000 already follow record ends, the last boundary is 75,000.
    FakeSource source(csv_lines(1000, 100));
    EXPECT_EQ(plan(source, 4, 16384), in_memory(source.data(), 4));
    EXPECT_EQ(plan(source, 4, 16384).size(), 4u);

    std::vector<ReadRecord> expected;
    for (std::uint64_t at = 0; at < 75000; at += 16384) expected.push_back({at, 16384, 16384});
    FakeSource fresh(csv_lines(1000, 100));
    plan(fresh, 4, 16384);
    EXPECT_EQ(fresh.log(), expected);  // 5 windows, up to 81,920: nothing past that
}

TEST(PartitionCsvSource, ShortReadsGiveTheSameResult) {
    std::mt19937_64 rng(3);
    const std::string data = csv_lines(2000, 37);
    for (std::uint64_t n : {2, 3, 17, 500, 100000}) {
        FakeSource source(data);
        source.max_per_read = 1 + rng() % 1000;
        EXPECT_EQ(plan(source, n, 4096), in_memory(data, n)) << "n " << n;
        for (const ReadRecord& r : source.log()) EXPECT_LE(r.returned, source.max_per_read);
    }
}

TEST(PartitionCsvSource, NothingToReadForOnePartitionOrAnEmptySource) {
    FakeSource whole("a\n\"b\nc\"\n");
    EXPECT_EQ(plan(whole, 1, 4096), (Spans{{0, 8}}));
    FakeSource none("a\nb\n");
    EXPECT_EQ(plan(none, 0, 4096), Spans{});
    FakeSource empty("");
    EXPECT_EQ(plan(empty, 5, 4096), Spans{});
    EXPECT_TRUE(whole.log().empty());
    EXPECT_TRUE(none.log().empty());
    EXPECT_TRUE(empty.log().empty());
}

TEST(PartitionCsvSource, ReadErrorIsReturnedUnchanged) {
    FakeSource source(csv_lines(100, 50));
    source.fail_at = 2;
    source.fail_with = SourceError::os(5);
    const PlanResult result = partition_csv_source(source, 3, '"', 1024);
    ASSERT_TRUE(std::holds_alternative<SourceError>(result));
    EXPECT_EQ(std::get<SourceError>(result).display(), SourceError::os(5).display());
}

TEST(PartitionCsvSource, DataShorterThanItsLengthEndsInTheLastPartition) {
    // Three 4-byte records, but 100 bytes promised: targets 25, 50 and 75
    // find no bytes, so everything is one partition up to the length.
    FakeSource shorter("ab\n\ncd\n\nef\n\n");
    shorter.reported_length = 100;
    EXPECT_EQ(plan(shorter, 4, 4096), (Spans{{0, 100}}));

    // A read that delivers nothing halfway through does the same from the
    // last boundary found.
    const std::string data = csv_lines(100, 10);  // 1000 bytes
    FakeSource stalls(data);
    stalls.zero_at = 2;  // the read at 300, after the first boundary 250
    EXPECT_EQ(plan(stalls, 4, 300), (Spans{{0, 250}, {250, 1000}}));
}

// The real sources over the same files: random bytes over {", LF, comma,
// a, CR}, views of 64 KiB to 200 KiB in mode 1, read windows below, at and
// above the view size.
TEST(PartitionCsvSource, RealSourcesAgreeWithTheInMemoryWalk) {
    test::TempDir dir;
    std::mt19937_64 rng(1500);
    const char alphabet[] = {'"', '\n', ',', 'a', '\r'};
    for (int round = 0; round < 6; ++round) {
        std::string data(200000 + rng() % 300000, 'a');
        const std::uint64_t quote_every = round % 2 == 0 ? 5 : 2000;  // quotes dense or rare
        for (char& b : data) {
            if (rng() % quote_every == 0) b = '"';
            else if (rng() % 3 == 0) b = alphabet[1 + rng() % 4];
        }
        const std::string path = dir.write("random" + std::to_string(round) + ".csv", data);
        const std::uint64_t view = 65536 + rng() % (200 * 1024 - 65536 + 1);
        const std::uint64_t window = std::uint64_t{1} << (12 + rng() % 9);  // 4 KiB to 1 MiB

        auto mmap = std::get<std::unique_ptr<MmapSource>>(MmapSource::open(path));
        auto windowed = std::get<std::unique_ptr<WindowedSource>>(WindowedSource::open(path, view));
        auto pread = std::get<std::unique_ptr<PreadSource>>(PreadSource::open(path));
        for (std::uint64_t n : {std::uint64_t{2}, std::uint64_t{10}, 1 + rng() % 5000}) {
            const Spans want = in_memory(data, n);
            EXPECT_EQ(plan(*mmap, n, window), want) << "round " << round << " n " << n;
            EXPECT_EQ(plan(*windowed, n, window), want) << "round " << round << " n " << n << " view " << view;
            EXPECT_EQ(plan(*pread, n, window), want) << "round " << round << " n " << n;
        }
    }
}

// The walk asks for sequential read-ahead and none of the per-target hints
// of the other planners.
TEST(PartitionCsvSource, AsksForSequentialReadAheadOnly) {
    test::TempDir dir;
    const std::string data = csv_lines(20000, 100);
    const std::string path = dir.write("hints.csv", data);
    for (int mode = 0; mode < 3; ++mode) {
        std::vector<int> advice;
        platform::testing::ScopedHook hook([&](const platform::testing::Call& c) {
            if (c.op == platform::testing::Op::kAdvise) advice.push_back(c.advice);
            // Every residency probe answers "cold": a planner that hints per
            // target would now do so.
            return c.op == platform::testing::Op::kResident ? EIO : 0;
        });
        std::unique_ptr<ByteSource> source;
        if (mode == 0) source = std::move(std::get<std::unique_ptr<MmapSource>>(MmapSource::open(path)));
        if (mode == 1) source = std::move(std::get<std::unique_ptr<WindowedSource>>(WindowedSource::open(path, 65536)));
        if (mode == 2) source = std::move(std::get<std::unique_ptr<PreadSource>>(PreadSource::open(path)));
        EXPECT_EQ(plan(*source, 1000, 1 << 20), in_memory(data, 1000)) << "mode " << mode;
        EXPECT_EQ(advice, std::vector<int>{static_cast<int>(platform::Advice::kSequential)}) << "mode " << mode;
    }
}

}  // namespace
}  // namespace vorlane
