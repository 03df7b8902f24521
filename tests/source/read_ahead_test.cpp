// Read-ahead: what a walk reads first at each position has been asked for
// before, a cold mapping's fault-time read-ahead is off for the call only, a
// warm file costs no advice, announcements stay a bounded distance ahead of
// the walk, and no plan changes because of any of it.
#include "common/checked_math.h"
#include "platform/platform_seam.h"
#include "scanner/partition_records.h"
#include "scanner/scan_chunks.h"
#include "source/fake_source.h"
#include "source/partition_source.h"
#include "source/read_ahead.h"
#include "support/byte_text.h"
#include "support/test_files.h"

#include <vorlane.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vorlane {
namespace {

using platform::Advice;
using platform::testing::Call;
using platform::testing::Op;
using platform::testing::ScopedHook;
using test::bytes_of;
using test::lines;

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
    // Whether [offset, offset + length) lies inside what the calls asked for
    // together.
    bool asked_for(std::uint64_t offset, std::uint64_t length) const {
        std::vector<Call> calls = advice(Advice::kWillNeed);
        std::sort(calls.begin(), calls.end(),
                  [](const Call& a, const Call& b) { return a.offset < b.offset; });
        std::uint64_t covered_to = offset;
        for (const Call& c : calls)
            if (c.offset <= covered_to) covered_to = std::max(covered_to, c.offset + c.length);
        return covered_to >= offset + length;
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

// A fake source with real read-ahead; its advice reaches only the seam.
class ReadAheadFakeSource : public test::FakeSource {
public:
    using FakeSource::FakeSource;
    WalkObserver* read_ahead() const override { return &read_ahead_; }

private:
    mutable ReadAhead read_ahead_{platform::AdviceTarget{}};
};

TEST(ReadAhead, EveryByteTheStreamingWalkReadsFirstWasAskedForUnchanged) {
    // Lines far shorter than the first window: each target costs one read
    // before it and one window after it, and both must have been asked for.
    const std::string text = lines(64 << 20, 1000);
    const std::string crlf = "x\n";
    for (const std::uint64_t n : {2u, 100u, 500u}) {
        SCOPED_TRACE(n);
        test::FakeSource plain(text);
        ReadAheadFakeSource ahead(text);
        AdviceLog log;
        log.report_cold = true;
        PlanResult with;
        {
            ScopedHook hook(log.hook());
            with = partition_source(ahead, n, bytes_of(crlf), 1 << 20);
        }
        const PlanResult without = partition_source(plain, n, bytes_of(crlf), 1 << 20);
        ASSERT_TRUE(std::holds_alternative<RangeList>(without));
        EXPECT_EQ(std::get<RangeList>(with), std::get<RangeList>(without));
        EXPECT_EQ(ahead.log(), plain.log());  // the same reads, in the same order
        for (const test::ReadRecord& r : ahead.log()) EXPECT_TRUE(log.asked_for(r.offset, r.returned)) << r;
    }
}

// Records far longer than the gap between targets: the first search that
// runs on past what was announced gives the mapping its fault-time
// read-ahead back for the rest of the call (streaming through a record is
// what the system does best), and targets a search ran past, which the walk
// will skip, are not announced.
TEST(ReadAhead, ASearchThroughLongRecordsGivesTheMappingItsReadAheadBack) {
    test::TempDir dir;
    const std::uint64_t record = 1 << 20;
    std::string text(16 << 20, 'y');
    for (std::uint64_t i = record - 1; i < text.size(); i += record) text[i] = '\n';
    const std::string path = dir.write("records.txt", text);
    MappedFile* h = vorlane_open(path.c_str());
    ASSERT_NE(h, nullptr);
    const std::uint64_t parts = 200;  // targets 84 KiB apart: read-ahead is on
    const std::uint64_t n_warm = vorlane_partition_records(h, parts, '\n');
    const auto ranges_warm = chunks_of(h, n_warm);

    AdviceLog cold;
    cold.report_cold = true;
    std::uint64_t n_cold;
    {
        ScopedHook hook(cold.hook());
        n_cold = vorlane_partition_records(h, parts, '\n');
    }
    EXPECT_EQ(n_cold, n_warm);
    EXPECT_EQ(chunks_of(h, n_cold), ranges_warm);
    // Off once, then back on during the walk (announcements follow), never
    // off again.
    std::vector<int> switches;
    std::size_t back_on_at = 0;
    for (std::size_t k = 0; k < cold.calls.size(); ++k) {
        const Call& c = cold.calls[k];
        if (c.op != Op::kAdvise || c.advice == static_cast<int>(Advice::kWillNeed)) continue;
        switches.push_back(c.advice);
        if (c.advice == static_cast<int>(Advice::kNormal)) back_on_at = k;
    }
    EXPECT_EQ(switches,
              (std::vector<int>{static_cast<int>(Advice::kRandom), static_cast<int>(Advice::kNormal)}));
    bool announced_after = false;
    for (std::size_t k = back_on_at + 1; k < cold.calls.size(); ++k)
        announced_after |= cold.calls[k].advice == static_cast<int>(Advice::kWillNeed);
    EXPECT_TRUE(announced_after);
    // Each record swallows about 12 targets; at most the least depth of them
    // is announced before a search shows it, not all 199.
    const std::uint64_t records = text.size() / record;
    EXPECT_LE(cold.advice(Advice::kWillNeed).size(), kReadAheadFirstDepth + records * kReadAheadLeastDepth);
    EXPECT_LT(cold.advice(Advice::kWillNeed).size(), parts - 1);
    vorlane_free(h);
}

TEST(ReadAhead, ColdPartitioningSwitchesFaultReadAheadOffForTheCallOnly) {
    test::TempDir dir;
    const std::string text = lines(8 << 20, 100);
    const std::string path = dir.write("cold.txt", text);
    MappedFile* h = vorlane_open(path.c_str());
    ASSERT_NE(h, nullptr);
    const std::uint64_t n_warm = vorlane_partition_records(h, 32, '\n');
    const auto ranges_warm = chunks_of(h, n_warm);

    AdviceLog cold;
    cold.report_cold = true;
    std::uint64_t n_cold;
    {
        ScopedHook hook(cold.hook());
        n_cold = vorlane_partition_records(h, 32, '\n');
    }
    EXPECT_EQ(n_cold, n_warm);
    EXPECT_EQ(chunks_of(h, n_cold), ranges_warm);
    // Off over the whole mapping, and back to normal as the last thing the
    // call did.
    const auto random = cold.advice(Advice::kRandom);
    ASSERT_FALSE(random.empty());
    EXPECT_EQ(random[0].offset, 0u);
    EXPECT_EQ(random[0].length, text.size());
    ASSERT_FALSE(cold.calls.empty());
    EXPECT_EQ(cold.calls.back().advice, static_cast<int>(Advice::kNormal));
    EXPECT_EQ(cold.calls.back().length, text.size());
    // The byte before every split target and the first bytes after it.
    for (std::uint64_t i = 1; i < 32; ++i)
        EXPECT_TRUE(cold.asked_for(split_target(i, text.size(), 32) - 1, 2)) << i;
    vorlane_free(h);
}

TEST(ReadAhead, AWarmFileCostsNoAdviceAndFewProbes) {
    test::TempDir dir;
    const std::string text = lines(80 << 20, 100);
    const std::string path = dir.write("warm.txt", text);
    MappedFile* h = vorlane_open(path.c_str());
    ASSERT_NE(h, nullptr);
    AdviceLog warm;
    {
        ScopedHook hook(warm.hook());
        EXPECT_EQ(vorlane_partition_records(h, 5000, '\n'), 5000u);
        EXPECT_GT(vorlane_scan_chunks(h, 1 << 20), 0u);
    }
    std::size_t probes = 0;
    for (const Call& c : warm.calls) probes += c.op == Op::kResident;
    // A residency probe is a system call: a handful per call, never one per
    // target.
    EXPECT_LT(probes, 50u);
    EXPECT_TRUE(warm.advice(Advice::kWillNeed).empty());
    EXPECT_TRUE(warm.advice(Advice::kRandom).empty());
    vorlane_free(h);
}

TEST(ReadAhead, ColdScanningAsksForEveryProbeOfRegularRecords) {
    const std::string text = lines(32 << 20, 120);
    for (const std::uint64_t t : {64u << 10, 100'000u, 1u << 20}) {
        SCOPED_TRACE(t);
        AdviceLog log;
        log.report_cold = true;
        RangeList chunks;
        {
            ScopedHook hook(log.hook());
            ReadAhead ahead{platform::AdviceTarget{}};
            chunks = scan_chunks_by_byte(bytes_of(text), t, '\n', &ahead);
        }
        EXPECT_EQ(chunks, scan_chunks_by_byte(bytes_of(text), t, '\n'));
        for (const ByteRange& chunk : chunks) {
            if (chunk.start + t < text.size()) {
                EXPECT_TRUE(log.asked_for(chunk.start + t, 1)) << chunk.start;
            }
        }
        // Batches of guesses overlap; no probe is asked for twice.
        EXPECT_LE(log.advice(Advice::kWillNeed).size(), chunks.size() + 1);
    }
}

TEST(ReadAhead, StaysQuietOnAViewWhenPositionsAreCloseTogether) {
    // Less than 64 KiB apart: the walk faults through a view nearly in
    // order, where the system's own read-ahead is the better tool.
    const std::string text = lines(4 << 20, 100);
    AdviceLog log;
    log.report_cold = true;
    ScopedHook hook(log.hook());
    const platform::AdviceTarget view{platform::kNoHandle, reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size()};
    ReadAhead ahead{view};
    partition_records_by_byte(bytes_of(text), (4 << 20) / (32 << 10), '\n', &ahead);
    scan_chunks_by_byte(bytes_of(text), 4096, '\n', &ahead);
    EXPECT_TRUE(log.calls.empty());
}

// On an open file, one small read per close target looks random to the
// system, which then fetches only the pages asked for: the file is
// announced ahead of the walk in stretches instead, a few calls in all.
TEST(ReadAhead, StreamsAFileAheadWhenTargetsAreCloseTogether) {
    const std::string text = lines(16 << 20, 100);
    const std::string lf = "\n";
    test::FakeSource plain(text);
    ReadAheadFakeSource ahead(text);
    AdviceLog log;
    log.report_cold = true;
    PlanResult with;
    {
        ScopedHook hook(log.hook());
        with = partition_source(ahead, 1000, bytes_of(lf), 1 << 20);
    }
    EXPECT_EQ(std::get<RangeList>(with),
              std::get<RangeList>(partition_source(plain, 1000, bytes_of(lf), 1 << 20)));
    for (const test::ReadRecord& r : ahead.log()) EXPECT_TRUE(log.asked_for(r.offset, r.returned)) << r;
    EXPECT_LE(log.advice(Advice::kWillNeed).size(), text.size() / kStreamStretchBytes + 2);
}

TEST(ReadAhead, AnnouncementsStayBoundedAheadOfTheWalk) {
    // Targets over a terabyte: what has been asked for always reaches past
    // the walk, but never more than the depth beyond it; where long records
    // swallow 96 targets of 97, never more than the least depth.
    const std::uint64_t length = std::uint64_t{1} << 40;
    const std::uint64_t count = 200'000;
    for (const std::uint64_t stride : {1u, 97u}) {
        SCOPED_TRACE(stride);
        std::uint64_t furthest = 0;  // end of the furthest extent asked for
        ScopedHook hook([&](const Call& c) {
            if (c.op == Op::kAdvise) furthest = std::max(furthest, c.offset + c.length);
            return c.op == Op::kResident ? EIO : 0;
        });
        ReadAhead ahead{platform::AdviceTarget{}};
        ahead.starting({WalkKind::kSplitTargets, length, count, 0, 1, 4096});
        std::uint64_t last = 0;
        for (std::uint64_t i = 1; i < count; i += stride) {
            const std::uint64_t target = split_target(i, length, count);
            ahead.next_read(i, target);
            EXPECT_GT(furthest, target) << i;
            const std::uint64_t depth =
                stride == 1 || i < 4 * stride ? kReadAheadDepth : kReadAheadLeastDepth;
            const std::uint64_t edge = split_target(std::min(count - 1, i + depth), length, count);
            EXPECT_LE(furthest, edge + 4096) << i;
            last = i;
        }
        if (stride == 1) {
            EXPECT_EQ(furthest, split_target(count - 1, length, count) + 4096);
        } else {
            EXPECT_LE(furthest, split_target(last + kReadAheadLeastDepth, length, count) + 4096);
        }
    }
}

TEST(ReadAhead, ColdPathPlanningGivesTheSameRangesInEveryMode) {
    test::TempDir dir;
    const std::string text = lines(6 << 20, 77);
    const std::string path = dir.write("modes.txt", text);
    const auto plan = [&](int mode, bool cold) {
        AdviceLog log;
        log.report_cold = cold;
        ScopedHook hook(log.hook());
        std::vector<::ByteRange> out(40);
        std::uint64_t count = 0;
        EXPECT_EQ(vorlane_plan_partition_ranges(path.c_str(), 40, reinterpret_cast<const uint8_t*>("\n"), 1,
                                                mode, 65536, out.data(), out.size(), &count),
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

// A windowed view is mapped for a few KiB at a point far from the last one.
// Read-ahead around its fault would pull megabytes the walk never reads and,
// over a file larger than memory, evict the next points' pages, so every
// view of such a walk gets random-access advice, cold or warm; views for
// points close together keep the system's read-ahead.
TEST(ReadAhead, WindowedViewsForFarApartPointsReadNoMoreThanTheyTouch) {
    test::TempDir dir;
    const std::string text = lines(8 << 20, 100);
    const std::string path = dir.write("points.txt", text);
    for (const bool cold : {false, true}) {
        for (const std::uint64_t parts : {40u, 1000u}) {  // 210 KiB or 8 KiB apart
            SCOPED_TRACE(::testing::Message() << (cold ? "cold, " : "warm, ") << parts << " parts");
            std::vector<Call> calls;
            std::vector<::ByteRange> out(parts);
            std::uint64_t count = 0;
            {
                ScopedHook hook([&](const Call& c) {
                    if (c.op == Op::kMapView ||
                        (c.op == Op::kAdvise && c.advice == static_cast<int>(Advice::kRandom)))
                        calls.push_back(c);
                    return (c.op == Op::kResident && cold) ? EIO : 0;
                });
                ASSERT_EQ(vorlane_plan_partition_ranges(path.c_str(), parts, reinterpret_cast<const uint8_t*>("\n"),
                                                        1, 1, 65536, out.data(), out.size(), &count),
                          0);
            }
            EXPECT_EQ(count, parts);
            std::size_t views = 0, advised = 0;
            for (std::size_t i = 0; i < calls.size(); ++i) {
                if (calls[i].op == Op::kAdvise) continue;
                ++views;
                // The advice covers the whole view, right after it is mapped.
                if (i + 1 < calls.size() && calls[i + 1].op == Op::kAdvise && calls[i + 1].offset == 0 &&
                    calls[i + 1].length == calls[i].length)
                    ++advised;
            }
            EXPECT_GT(views, 1u);
            EXPECT_EQ(advised, parts == 40 ? views : 0u);
        }
    }
}

}  // namespace
}  // namespace vorlane
