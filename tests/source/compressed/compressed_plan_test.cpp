// Partitions of compressed files written by the real tools: their ranges
// are exactly those of the same planner over the output `gzip -dc` or
// `zstd -dc` gives, and decoding each range gives exactly its bytes, so the
// partitions concatenate to the whole output. Planning a BGZF or framed
// zstd file decodes only the units that hold split targets.
#include "compressed_fixtures.h"

#include "scanner/csv_reader_walk.h"
#include "scanner/partition_records.h"
#include "source/compressed/compressed_layout.h"
#include "source/compressed/compressed_plan.h"
#include "source/compressed/index_build.h"
#include "source/compressed/read_range.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vorlane {
namespace {

using test::TempDir;

CompressedFile open_ok(const std::string& path) {
    auto opened = open_compressed_file(path.c_str());
    if (auto* error = std::get_if<SourceError>(&opened)) ADD_FAILURE() << error->display();
    return std::move(std::get<CompressedFile>(opened));
}

std::optional<CompressedIndex> index_if_needed(const CompressedFile& file, std::uint64_t spacing) {
    auto needed = needs_index(file);
    EXPECT_TRUE(std::holds_alternative<bool>(needed));
    if (!std::get<bool>(needed)) return std::nullopt;
    auto built = build_index(file, spacing, [](std::uint64_t, std::uint64_t) {});
    if (auto* error = std::get_if<SourceError>(&built)) ADD_FAILURE() << error->display();
    // What a caller keeps is the bytes: plan from what they parse back to.
    auto parsed = parse_index(serialize_index(std::get<CompressedIndex>(built)));
    EXPECT_TRUE(std::holds_alternative<CompressedIndex>(parsed));
    return std::get<CompressedIndex>(parsed);
}

std::string error_text(const CompressedPlan& plan) {
    const auto* error = std::get_if<SourceError>(&plan);
    return error != nullptr ? error->display() : "";
}

std::string read_range(const CompressedFile& file, const CompressedIndex* index,
                       const CompressedRange& range) {
    std::string out;
    auto error = read_compressed_range(file, index, range, [&](ByteSpan piece) {
        out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    });
    if (error) ADD_FAILURE() << error->display();
    return out;
}

class ToolFiles : public ::testing::TestWithParam<test::ToolFile> {};

TEST_P(ToolFiles, PartitionsMatchThePlainPlanAndDecodeToTheToolsOutput) {
    TempDir dir;
    const std::string compressed =
        test::write_with_tool(dir, GetParam(), "records.csv", test::sample_records(100000));
    ASSERT_FALSE(compressed.empty()) << "the tool failed: " << GetParam().command;
    const bool zstd = GetParam().name.find("zstd") != std::string::npos;
    const std::string expected_path = dir.file("expected");
    ASSERT_TRUE(test::run_shell(std::string(zstd ? "zstd -dc -q '" : "gzip -dc '") + compressed + "' > '" +
                                expected_path + "'"));
    const std::string expected = test::read_file(expected_path);
    const ByteSpan plain(reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size());

    const CompressedFile file = open_ok(compressed);
    const std::optional<CompressedIndex> index = index_if_needed(file, 64 * 1024);
    const CompressedIndex* given = index ? &*index : nullptr;
    const std::uint8_t line_feed = '\n';

    for (const std::uint64_t n : {1, 2, 5, 31}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        auto records = plan_compressed_records(file, given, n, ByteSpan(&line_feed, 1));
        auto csv = plan_compressed_csv(file, given, n, CsvSyntax{});
        for (auto* plan : {&records, &csv}) {
            if (auto* error = std::get_if<SourceError>(plan)) FAIL() << error->display();
        }
        const RangeList want_records = partition_records_by_pattern(plain, n, ByteSpan(&line_feed, 1));
        const RangeList want_csv = partition_csv_reader(plain, n, CsvSyntax{});
        for (const auto& [plan, want] : {std::pair{&records, &want_records}, std::pair{&csv, &want_csv}}) {
            const auto& ranges = std::get<std::vector<CompressedRange>>(*plan);
            ASSERT_EQ(ranges.size(), want->size());
            std::string joined;
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                EXPECT_EQ(ranges[i].start, (*want)[i].start);
                EXPECT_EQ(ranges[i].end, (*want)[i].end);
                const std::string bytes = read_range(file, given, ranges[i]);
                ASSERT_EQ(bytes.size(), ranges[i].end - ranges[i].start);
                EXPECT_EQ(bytes.back(), '\n');
                joined += bytes;
            }
            EXPECT_TRUE(joined == expected) << "the partitions do not concatenate to the tool's output";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, ToolFiles, ::testing::ValuesIn(test::tool_files()),
                         [](const auto& info) { return info.param.name; });

// BGZF and zstd frames that record their sizes are mapped from their
// headers; planning then decodes at most the few units around each target,
// a small part of the output.
TEST(CompressedPlanCost, HeaderMappedFilesDecodeOnlyNearTheTargets) {
    TempDir dir;
    const std::string records = test::sample_records(200000);
    for (const char* tool : {"bgzip", "zstd_frames"}) {
        SCOPED_TRACE(tool);
        const auto& files = test::tool_files();
        const auto it =
            std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.name == tool; });
        const std::string path = test::write_with_tool(dir, *it, std::string("big_") + tool, records);
        const CompressedFile file = open_ok(path);
        PlanCost cost;
        const std::uint8_t line_feed = '\n';
        const std::uint64_t n = 8;
        auto plan = plan_compressed_records(file, nullptr, n, ByteSpan(&line_feed, 1), &cost);
        ASSERT_TRUE(std::holds_alternative<std::vector<CompressedRange>>(plan));
        EXPECT_LE(cost.decoders_started, n - 1);
        // Each target decodes from the start of its unit (a BGZF block is at
        // most 64 KiB of output, a frame here 300,000 bytes) to the line
        // feed after it.
        const std::uint64_t unit = std::string(tool) == "bgzip" ? 65536 : 300000;
        EXPECT_LE(cost.bytes_decoded, (n - 1) * (unit + 4096));
        EXPECT_GT(cost.header_reads, 0u);
    }
}

// Split targets closer than the search window after each one (here every
// few bytes, and one per byte of output for n = 10^12): each target's read
// starts behind where the last one left the decoder. The plan is still the
// plain file's, and each unit or span after a checkpoint is decoded once,
// however many targets it holds.
TEST(CompressedPlanCost, DenseTargetsShareOneDecodeOfEachSpan) {
    TempDir dir;
    const std::string records = test::sample_records(20000);
    const ByteSpan plain(reinterpret_cast<const std::uint8_t*>(records.data()), records.size());
    const std::uint8_t line_feed = '\n';
    for (const char* tool : {"gzip", "bgzip", "zstd_frames"}) {
        SCOPED_TRACE(tool);
        const auto& files = test::tool_files();
        const auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.name == tool; });
        const std::string path = test::write_with_tool(dir, *it, std::string("dense_") + tool, records);
        const CompressedFile file = open_ok(path);
        const std::optional<CompressedIndex> index = index_if_needed(file, 64 * 1024);
        const CompressedIndex* given = index ? &*index : nullptr;
        const std::size_t points = std::get<CompressedLayout>(describe_layout(file, given)).points.size();
        for (const std::uint64_t n : {std::uint64_t{1000}, std::uint64_t{100000}, std::uint64_t{1000000000000}}) {
            SCOPED_TRACE("n = " + std::to_string(n));
            PlanCost cost;
            auto plan = plan_compressed_records(file, given, n, ByteSpan(&line_feed, 1), &cost);
            ASSERT_TRUE(std::holds_alternative<std::vector<CompressedRange>>(plan)) << error_text(plan);
            const auto& ranges = std::get<std::vector<CompressedRange>>(plan);
            const RangeList want = partition_records_by_pattern(plain, n, ByteSpan(&line_feed, 1));
            ASSERT_EQ(ranges.size(), want.size());
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                ASSERT_EQ(ranges[i].start, want[i].start) << "range " << i;
                ASSERT_EQ(ranges[i].end, want[i].end) << "range " << i;
            }
            EXPECT_LE(cost.bytes_decoded, records.size());
            EXPECT_LE(cost.decoders_started, points);
        }
        // The CSV plan of as many partitions as there are bytes: at most one
        // range per record, kept in memory as such.
        auto csv = plan_compressed_csv(file, given, 1000000000000, CsvSyntax{});
        ASSERT_TRUE(std::holds_alternative<std::vector<CompressedRange>>(csv)) << error_text(csv);
        EXPECT_EQ(std::get<std::vector<CompressedRange>>(csv).size(),
                  partition_csv_reader(plain, 1000000000000, CsvSyntax{}).size());
    }
}

}  // namespace
}  // namespace vorlane
