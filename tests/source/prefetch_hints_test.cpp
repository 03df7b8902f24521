// Prefetch hints: a cold batch is asked for and read-ahead switched off on
// the mapping for the call only; a warm batch costs no hint; and nothing a
// planner returns or reads changes because of them.
#include "platform/platform_seam.h"
#include "scanner/partition_records.h"
#include "source/fake_source.h"
#include "source/partition_source.h"
#include "source/prefetch_hints.h"
#include "support/test_files.h"

#include <vorlane.h>

#include <gtest/gtest.h>

#include <vector>

namespace vorlane {
namespace {

using platform::Advice;
using platform::testing::Call;
using platform::testing::Op;
using platform::testing::ScopedHook;

std::string lines(std::uint64_t length, std::uint64_t line) {
    std::string s(length, 'x');
    for (std::uint64_t i = line - 1; i < length; i += line) s[i] = '\n';
    return s;
}

struct AdviceLog {
    std::vector<Call> calls;
    bool report_cold = false;  // make every residency probe answer "not in memory"
    platform::testing::Hook hook() {
        return [this](const Call& c) {
            if (c.op == Op::kAdvise || c.op == Op::kResident) calls.push_back(c);
            return (c.op == Op::kResident && report_cold) ? EIO : 0;
        };
    }
    std::vector<Call> advice(Advice kind) const {
        std::vector<Call> out;
        for (const Call& c : calls)
            if (c.op == Op::kAdvise && c.advice == static_cast<int>(kind)) out.push_back(c);
        return out;
    }
};

std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks_of(MappedFile* h, std::uint64_t n) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    ChunkView first{}, c{};
    for (std::uint64_t i = 0; i < n; ++i) {
        EXPECT_EQ(vorlane_get_chunk(h, i, &c), 0);
        if (i == 0) first = c;
        out.emplace_back(static_cast<std::uint64_t>(c.data - first.data), c.len);
    }
    return out;
}

TEST(PrefetchHints, ColdPartitioningAsksForTargetsAndRestoresAdviceAfterTheCall) {
    test::TempDir dir;
    const std::string text = lines(8 << 20, 100);
    const std::string path = dir.write("cold.txt", text);
    MappedFile* h = vorlane_open(path.c_str());
    ASSERT_NE(h, nullptr);

    AdviceLog cold;
    cold.report_cold = true;
    std::uint64_t n_cold;
    {
        ScopedHook hook(cold.hook());
        n_cold = vorlane_partition_records(h, 32, '\n');
    }
    const auto ranges_cold = chunks_of(h, n_cold);

    // Switched off read-ahead once, over the whole mapping, and back to
    // normal as the last thing the call did.
    const auto random = cold.advice(Advice::kRandom);
    ASSERT_EQ(random.size(), 1u);
    EXPECT_EQ(random[0].offset, 0u);
    EXPECT_EQ(random[0].length, text.size());
    ASSERT_FALSE(cold.calls.empty());
    EXPECT_EQ(cold.calls.back().op, Op::kAdvise);
    EXPECT_EQ(cold.calls.back().advice, static_cast<int>(Advice::kNormal));
    EXPECT_EQ(cold.calls.back().length, text.size());
    // Every split target was asked for, a page before it included.
    const auto willneed = cold.advice(Advice::kWillNeed);
    EXPECT_EQ(willneed.size(), 31u);
    for (std::uint64_t i = 1; i < 32; ++i) {
        const std::uint64_t target = text.size() * i / 32;
        bool covered = false;
        for (const Call& c : willneed) covered |= c.offset < target && target < c.offset + c.length;
        EXPECT_TRUE(covered) << "target " << target;
    }

    // A file just written is in memory: no hint at all, same result.
    AdviceLog warm;
    std::uint64_t n_warm;
    {
        ScopedHook hook(warm.hook());
        n_warm = vorlane_partition_records(h, 32, '\n');
    }
    EXPECT_TRUE(warm.advice(Advice::kWillNeed).empty());
    EXPECT_TRUE(warm.advice(Advice::kRandom).empty());
    EXPECT_EQ(n_warm, n_cold);
    EXPECT_EQ(chunks_of(h, n_warm), ranges_cold);
    vorlane_free(h);
}

TEST(PrefetchHints, AWarmFileIsProbedEverMoreRarely) {
    // 1,000 targets come in two batches; a warm first batch means the second
    // is not probed at all. Each probe is a system call, and a planning call
    // over a cached file should cost hardly more than the walk itself.
    test::TempDir dir;
    const std::string text = lines(80 << 20, 100);
    const std::string path = dir.write("warm.txt", text);
    MappedFile* h = vorlane_open(path.c_str());
    ASSERT_NE(h, nullptr);
    AdviceLog warm;
    {
        ScopedHook hook(warm.hook());
        EXPECT_EQ(vorlane_partition_records(h, 1000, '\n'), 1000u);
    }
    std::size_t probes = 0;
    for (const Call& c : warm.calls) probes += c.op == Op::kResident;
    EXPECT_EQ(probes, 2u);  // first and last extent of the first batch only
    EXPECT_TRUE(warm.advice(Advice::kWillNeed).empty());
    vorlane_free(h);
}

TEST(PrefetchHints, ColdScanningSwitchesReadAheadOffOnlyDuringTheCall) {
    test::TempDir dir;
    const std::string text = lines(16 << 20, 100);
    const std::string path = dir.write("scan.txt", text);
    MappedFile* h = vorlane_open(path.c_str());
    ASSERT_NE(h, nullptr);
    const std::uint64_t warm_count = vorlane_scan_chunks(h, 1 << 20);
    const auto warm_ranges = chunks_of(h, warm_count);

    AdviceLog cold;
    cold.report_cold = true;
    std::uint64_t cold_count;
    {
        ScopedHook hook(cold.hook());
        cold_count = vorlane_scan_chunks(h, 1 << 20);
    }
    EXPECT_EQ(cold_count, warm_count);
    EXPECT_EQ(chunks_of(h, cold_count), warm_ranges);
    EXPECT_EQ(cold.advice(Advice::kRandom).size(), 1u);
    EXPECT_FALSE(cold.advice(Advice::kWillNeed).empty());
    ASSERT_FALSE(cold.calls.empty());
    EXPECT_EQ(cold.calls.back().advice, static_cast<int>(Advice::kNormal));
    vorlane_free(h);
}

// A source that records hints on top of the fake's read log.
class HintedFakeSource : public test::FakeSource {
public:
    using FakeSource::FakeSource;
    struct Sink : ReadAhead {
        std::uint64_t extents = 0;
        void will_read(std::span<const Extent> batch) override { extents += batch.size(); }
    };
    ReadAhead* read_ahead() const override { return &sink; }
    mutable Sink sink;
};

TEST(PrefetchHints, StreamingPlannerReadsExactlyTheSameWithHints) {
    const std::string text = lines(4 << 20, 1000);
    const std::string lf = "\n";
    const ByteSpan pattern(reinterpret_cast<const std::uint8_t*>(lf.data()), 1);
    for (const std::uint64_t n : {2u, 16u, 60u}) {
        test::FakeSource plain(text);
        HintedFakeSource hinted(text);
        const PlanResult a = partition_source(plain, n, pattern, 1 << 20);
        const PlanResult b = partition_source(hinted, n, pattern, 1 << 20);
        ASSERT_TRUE(std::holds_alternative<RangeList>(a));
        EXPECT_EQ(std::get<RangeList>(a), std::get<RangeList>(b)) << n;
        EXPECT_EQ(plain.log(), hinted.log()) << n;
        EXPECT_EQ(hinted.sink.extents, n - 1) << n;
    }
}

TEST(PrefetchHints, ColdPathPlanningGivesTheSameRangesInEveryMode) {
    test::TempDir dir;
    const std::string text = lines(6 << 20, 77);
    const std::string path = dir.write("modes.txt", text);
    const auto plan = [&](int mode, bool cold) {
        AdviceLog log;
        log.report_cold = cold;
        ScopedHook hook(log.hook());
        std::vector<::ByteRange> out(40);
        std::uint64_t count = 0;
        EXPECT_EQ(vorlane_plan_partition_ranges(path.c_str(), 40, reinterpret_cast<const uint8_t*>("\n"),
                                                1, mode, 65536, out.data(), out.size(), &count),
                  0);
        out.resize(count);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> r;
        for (const auto& x : out) r.emplace_back(x.start, x.end);
        if (cold) {
            EXPECT_FALSE(log.advice(Advice::kWillNeed).empty()) << "mode " << mode;
        }
        return r;
    };
    const auto expected = plan(0, false);
    ASSERT_EQ(expected.size(), 40u);
    for (const int mode : {0, 1, 2}) EXPECT_EQ(plan(mode, true), expected) << "mode " << mode;
}

}  // namespace
}  // namespace vorlane
