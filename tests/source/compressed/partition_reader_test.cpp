// A partition pulled from its reader in pieces of any size gives exactly
// the bytes `gzip -dc` / `zstd -dc` give for it, for every writer and every
// kind of range: planned ones, ranges known only by their offsets, empty
// ones and the whole output. A range known only by its offsets starts at
// the latest point the index or the headers show before it, so it decodes
// the span before it, never the output from the file's start.
#include "compressed_fixtures.h"

#include "source/compressed/compressed_layout.h"
#include "source/compressed/compressed_plan.h"
#include "source/compressed/index_build.h"
#include "source/compressed/partition_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vorlane {
namespace {

using test::TempDir;
using ::testing::HasSubstr;

// Pieces of every size class in turn: single bytes, odd sizes, a page, and
// more than a scratch piece, so reads end inside units, at their ends, and
// across several.
const std::size_t kPieces[] = {1, 7, 4093, 65536, 300001};

struct Pulled {
    std::string bytes;
    std::optional<SourceError> error;
    std::uint64_t decoded = 0;
    std::uint64_t resumed_at = 0;
};

Pulled pull(const CompressedFile& file, const CompressedIndex* index, const CompressedRange& range) {
    Pulled out;
    auto opened = open_partition_reader(file, index, range);
    if (auto* error = std::get_if<SourceError>(&opened)) {
        out.error = *error;
        return out;
    }
    PartitionReader& reader = *std::get<std::unique_ptr<PartitionReader>>(opened);
    out.resumed_at = reader.resumed_at();
    std::vector<std::uint8_t> piece(*std::max_element(std::begin(kPieces), std::end(kPieces)));
    for (std::size_t i = 0;; ++i) {
        const std::size_t size = kPieces[i % std::size(kPieces)];
        auto r = reader.read(std::span<std::uint8_t>(piece.data(), size));
        if (auto* error = std::get_if<SourceError>(&r)) {
            out.error = *error;
            break;
        }
        const std::size_t got = std::get<std::size_t>(r);
        // Short only at the end of the range.
        if (got == 0) break;
        out.bytes.append(reinterpret_cast<const char*>(piece.data()), got);
        if (got < size) {
            auto after = reader.read(std::span<std::uint8_t>(piece.data(), size));
            EXPECT_EQ(std::get<std::size_t>(after), 0u) << "a short read before the range's end";
            break;
        }
    }
    out.decoded = reader.bytes_decoded();
    return out;
}

class PullReader : public ::testing::TestWithParam<test::ToolFile> {};

TEST_P(PullReader, EveryKindOfRangeGivesTheToolsBytesFromTheLatestPointBeforeIt) {
    TempDir dir;
    const std::string path = test::write_with_tool(dir, GetParam(), "records.csv", test::sample_records(40000));
    ASSERT_FALSE(path.empty()) << "the tool failed: " << GetParam().command;
    const bool zstd = GetParam().name.find("zstd") != std::string::npos;
    ASSERT_TRUE(test::run_shell(std::string(zstd ? "zstd -dc -q '" : "gzip -dc '") + path + "' > '" + path +
                                ".out'"));
    const std::string output = test::read_file(path + ".out");
    const std::uint64_t length = output.size();

    auto file = std::get<CompressedFile>(open_compressed_file(path.c_str()));
    std::optional<CompressedIndex> index;
    if (std::get<bool>(needs_index(file)))
        index = std::get<CompressedIndex>(build_index(file, kMinSpacingBytes, [](std::uint64_t, std::uint64_t) {}));
    const CompressedIndex* given = index ? &*index : nullptr;
    const auto layout = std::get<CompressedLayout>(describe_layout(file, given));
    ASSERT_EQ(layout.uncompressed_len, length);
    ASSERT_GE(layout.points.size(), 2u) << "one unit: no point to choose";

    const std::uint8_t line_feed = '\n';
    auto planned = plan_compressed_records(file, given, 7, ByteSpan(&line_feed, 1));
    ASSERT_TRUE(std::holds_alternative<std::vector<CompressedRange>>(planned));
    std::vector<std::pair<std::string, CompressedRange>> ranges;
    for (const CompressedRange& r : std::get<std::vector<CompressedRange>>(planned))
        ranges.emplace_back("planned " + std::to_string(r.start), r);
    // Known only by their offsets: decoding named from the file's start.
    const std::size_t middle = layout.points.size() / 2;
    const std::uint64_t unit = layout.points[middle].uncompressed_offset;
    const std::uint64_t next =
        middle + 1 < layout.points.size() ? layout.points[middle + 1].uncompressed_offset : length;
    const std::pair<std::uint64_t, std::uint64_t> offsets[] = {
        {0, length},                        // the whole output
        {1, 2},                             // one byte in the first unit
        {unit, next},                       // exactly one unit or span
        {unit - 1, std::min(next + 1, length)},  // a byte either side of it
        {length / 3, length / 3 + 100000},  // across several
        {length - 70000, length},           // near the end, to the end
        {length / 2, length / 2},           // empty
    };
    for (const auto& [start, end] : offsets)
        ranges.emplace_back("offsets " + std::to_string(start) + ":" + std::to_string(end),
                            CompressedRange{start, end, 0, start});

    for (const auto& [name, range] : ranges) {
        SCOPED_TRACE(name);
        const Pulled got = pull(file, given, range);
        ASSERT_FALSE(got.error) << got.error->display();
        EXPECT_TRUE(got.bytes == output.substr(range.start, range.end - range.start))
            << "the bytes differ from the tool's output";
        if (range.start == range.end) continue;
        // Started at the latest point at or before the range, whatever
        // point the range named, and decoded nothing before it.
        const std::uint64_t latest = layout.point_for(range.start).uncompressed_offset;
        EXPECT_EQ(got.resumed_at, latest);
        EXPECT_EQ(got.decoded, range.end - latest);
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, PullReader, ::testing::ValuesIn(test::tool_files()),
                         [](const auto& info) { return info.param.name; });

// Without its index a gzip member shows no point but its start: a range
// known by its offsets is still read right, decoded from there.
TEST(PullReaderErrors, WhatAReaderCannotDoItSaysAndKeepsSaying) {
    TempDir dir;
    const auto& tools = test::tool_files();
    const std::string path = test::write_with_tool(dir, tools[0], "lines.csv", test::sample_records(20000));
    const std::string output = test::read_file(dir.file("lines.csv"));
    auto file = std::get<CompressedFile>(open_compressed_file(path.c_str()));

    const CompressedRange late{output.size() - 100, output.size(), 0, output.size() - 100};
    const Pulled without_index = pull(file, nullptr, late);
    ASSERT_FALSE(without_index.error);
    EXPECT_TRUE(without_index.bytes == output.substr(late.start));
    EXPECT_EQ(without_index.resumed_at, 0u);

    const struct {
        const char* what;
        CompressedRange range;
        const char* message;  // at open, or else at the first read
    } cases[] = {
        {"start after end", {10, 5, 0, 10}, "malformed"},
        {"skip past start", {10, 20, 0, 11}, "malformed"},
        {"inside a member, no index", {1000, 2000, 500, 1000}, "no point of the index"},
        {"past the data", {output.size() - 10, output.size() + 10, 0, output.size() - 10},
         "before the partition's end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto opened = open_partition_reader(file, nullptr, c.range);
        if (auto* error = std::get_if<SourceError>(&opened)) {
            EXPECT_THAT(error->display(), HasSubstr(c.message));
            continue;
        }
        PartitionReader& reader = *std::get<std::unique_ptr<PartitionReader>>(opened);
        std::vector<std::uint8_t> piece(1 << 20);
        auto first = reader.read(piece);
        ASSERT_TRUE(std::holds_alternative<SourceError>(first));
        EXPECT_THAT(std::get<SourceError>(first).display(), HasSubstr(c.message));
        EXPECT_THAT(std::get<SourceError>(first).display(), HasSubstr(path));
        // A failed reader gives nothing more, only the same failure.
        auto again = reader.read(piece);
        ASSERT_TRUE(std::holds_alternative<SourceError>(again));
        EXPECT_EQ(std::get<SourceError>(again), std::get<SourceError>(first));
    }
}

}  // namespace
}  // namespace vorlane
