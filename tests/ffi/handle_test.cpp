// Handle life (open, free), fixed-size chunking and chunk lookup.
#include "ffi/mapped_file.h"
#include "platform/platform_seam.h"
#include "support/test_files.h"

#include <vorlane.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace vorlane {
namespace {

using platform::testing::Call;
using platform::testing::Op;
using platform::testing::ScopedHook;
using test::count_open_fds;
using test::read_file;
using test::TempDir;

// Serves as the largest chunk size, the largest index and the filler of ByteRange outputs, so an
// output the library did not touch still reads kMax afterwards.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The view is not NUL-terminated, so exactly view.len bytes are copied from view.data; the string
// lets chunk contents be compared with == and printed on failure.
std::string bytes_of(const ChunkView& view) {
    return std::string(reinterpret_cast<const char*>(view.data), view.len);
}

// Mappings of one file, from /proc/self/maps. The process's total region
// count would not do: sanitizer allocators map memory of their own at any
// time.
std::size_t mappings_of(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::size_t n = 0;
    // A line counts only when it ends with the whole path; the size check comes first because
    // line.size() - path.size() would wrap to a huge position if the line were shorter than the
    // path.
    for (std::string line; std::getline(maps, line);)
        if (line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) ++n;
    return n;
}

// Deterministic bytes of every value, so a chunk read from the wrong offset
// cannot match by accident.
std::string patterned_bytes(std::size_t size) {
    std::string out(size, '\0');
    // The state is a 32-bit unsigned value, so the multiply and add wrap modulo 2^32 and every run
    // yields the same bytes.
    std::uint32_t x = 12345;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        // Shifting by 23 and narrowing to char keeps bits 23 to 30 of the state, leaving out the
        // low bits, which repeat quickly in this kind of generator.
        c = static_cast<char>(x >> 23);
    }
    return out;
}

TEST(Handle, OpenMapsTheFileAndFreeReleasesEverything) {
    TempDir dir;
    // 307217 bytes: with chunks of 65536 that is four full chunks (262144 bytes) and a last one of
    // 45073, so the final chunk is deliberately partial.
    const std::string contents = patterned_bytes(300 * 1024 + 17);
    const std::string path = dir.write("data.bin", contents);
    const std::size_t fds = count_open_fds();

    MappedFile* handle = vorlane_open(path.c_str());
    ASSERT_NE(handle, nullptr) << vorlane_last_error();
    EXPECT_EQ(vorlane_last_error(), nullptr);
    EXPECT_GT(count_open_fds(), fds) << "a non-empty file stays held while the handle lives";
    EXPECT_EQ(mappings_of(path), 1u);

    // Every chunk points into the one mapping and together they are the file.
    const std::uint64_t count = vorlane_scan_fixed(handle, 65536);
    ASSERT_EQ(count, 5u);
    // Compared in place: a copy this large would be a mapping of its own
    // and upset the region count below.
    std::uint64_t covered = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        ChunkView view{};
        ASSERT_EQ(vorlane_get_chunk(handle, i, &view), 0) << vorlane_last_error();
        // Comparing pointers, not only bytes, shows each chunk points straight into the handle's
        // mapping and follows the previous chunk with no gap.
        EXPECT_EQ(view.data, handle->mapping.view() + covered) << "chunk " << i;
        // Checked before the memcmp so a chunk that runs too long stops the test instead of
        // reading past the end of contents.
        ASSERT_LE(covered + view.len, contents.size());
        EXPECT_EQ(std::memcmp(view.data, contents.data() + covered, view.len), 0) << "chunk " << i;
        covered += view.len;
    }
    EXPECT_EQ(covered, contents.size());

    vorlane_free(handle);
    // Both the descriptor count and the file's mappings must return to where they were before the
    // open.
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_EQ(mappings_of(path), 0u);
}

TEST(Handle, EmptyFileOpensWithoutHoldingAnything) {
    TempDir dir;
    const std::string path = dir.write("empty", "");
    const std::size_t fds = count_open_fds();

    MappedFile* handle = vorlane_open(path.c_str());
    ASSERT_NE(handle, nullptr) << vorlane_last_error();
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_EQ(mappings_of(path), 0u);

    // Zero bytes split by 4 give zero chunks, and an empty plan is not an error, so no message is
    // set; index 0 is then already out of bounds.
    EXPECT_EQ(vorlane_scan_fixed(handle, 4), 0u);
    EXPECT_EQ(vorlane_last_error(), nullptr);
    ChunkView view{};
    EXPECT_EQ(vorlane_get_chunk(handle, 0, &view), -1);
    EXPECT_STREQ(vorlane_last_error(), "chunk index out of bounds");

    vorlane_free(handle);
    EXPECT_EQ(count_open_fds(), fds);
}

TEST(Handle, FailedOpenReturnsNullAndLeavesNothingOpen) {
    TempDir dir;
    const std::string existing = dir.write("present", "some bytes\n");
    // Only a path is built here; nothing is written under this name, so opening it fails.
    const std::string missing = dir.file("absent");
    const std::string directory = dir.path().string();

    struct Case {
        const char* name;
        const char* path;
        std::optional<Op> failing_op;  // platform step made to fail
        const char* message;
    };
    const std::vector<Case> cases = {
        {"null path", nullptr, std::nullopt, "path is null"},
        {"missing file", missing.c_str(), std::nullopt, "failed to open or map file"},
        {"directory", directory.c_str(), std::nullopt, "failed to open or map file"},
        {"empty path", "", std::nullopt, "failed to open or map file"},
        // Failures after the file is open must close what was opened.
        {"open refused", existing.c_str(), Op::kOpen, "failed to open or map file"},
        {"size unreadable", existing.c_str(), Op::kSize, "failed to open or map file"},
        {"mapping object refused", existing.c_str(), Op::kMap, "failed to open or map file"},
        {"view refused", existing.c_str(), Op::kMapView, "failed to open or map file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t fds = count_open_fds();
        MappedFile* handle;
        {
            // Comparing an Op with an optional that holds nullopt is always false, so cases
            // without a failing_op fail no platform step and get their failure from the path
            // alone; the hook ends with its scope, before the checks run.
            ScopedHook hook([&](const Call& call) { return call.op == c.failing_op ? EACCES : 0; });
            handle = vorlane_open(c.path);
        }
        EXPECT_EQ(handle, nullptr);
        // Freeing the null result is part of every case, so a failed open is expected to be
        // harmless to pass on to vorlane_free.
        vorlane_free(handle);
        EXPECT_STREQ(vorlane_last_error(), c.message);
        EXPECT_EQ(count_open_fds(), fds);
        // The existing file is checked in every case, including those that never name it, so a
        // mapping left by an earlier case would still show.
        EXPECT_EQ(mappings_of(existing), 0u);
    }
}

// A FIFO without a writer must not block the open. Whether it then opens (as
// an empty file) or fails is whatever the platform makes of it; either way
// nothing may stay open.
TEST(Handle, FixedChunkingAtTheEdges) {
    struct Case {
        const char* name;
        std::string contents;
        std::uint64_t chunk_size;
        std::vector<std::uint64_t> lengths;
    };
    const std::string ten = "0123456789";
    // Traced: 10 bytes by 4 give 4, 4 and 2; the 2^63 and 2^64-1 sizes expect one 10-byte chunk,
    // so computing the count or a chunk's end must not wrap around.
    const std::vector<Case> cases = {
        {"10 bytes by 4", ten, 4, {4, 4, 2}},
        {"size 0 acts as 1", ten, 0, std::vector<std::uint64_t>(10, 1)},
        {"size 1", ten, 1, std::vector<std::uint64_t>(10, 1)},
        {"exact multiple", "0123456789ab", 4, {4, 4, 4}},
        {"one byte short of the length", ten, 9, {9, 1}},
        {"size equal to the length", ten, 10, {10}},
        {"size above the length", ten, 11, {10}},
        {"size 2^63", ten, std::uint64_t{1} << 63, {10}},
        {"size 2^64-1", ten, kMax, {10}},
        {"one-byte file, size 2^64-1", "x", kMax, {1}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MappedFile* handle = vorlane_open(dir.write("f", c.contents).c_str());
        ASSERT_NE(handle, nullptr) << vorlane_last_error();
        const std::uint64_t count = vorlane_scan_fixed(handle, c.chunk_size);
        EXPECT_EQ(vorlane_last_error(), nullptr);
        ASSERT_EQ(count, c.lengths.size());

        std::uint64_t offset = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            ChunkView view{};
            ASSERT_EQ(vorlane_get_chunk(handle, i, &view), 0) << vorlane_last_error();
            // offset is the running sum of the expected lengths, so each chunk must start exactly
            // where the previous one ended.
            EXPECT_EQ(view.data, handle->mapping.view() + offset) << "chunk " << i;
            EXPECT_EQ(view.len, c.lengths[i]) << "chunk " << i;
            EXPECT_EQ(bytes_of(view), c.contents.substr(offset, c.lengths[i])) << "chunk " << i;
            offset += c.lengths[i];
        }
        // The first index past the end, the one after it and the largest index are all refused
        // with the same bounds message.
        for (const std::uint64_t bad : {count, count + 1, kMax}) {
            ChunkView view{};
            EXPECT_EQ(vorlane_get_chunk(handle, bad, &view), -1) << "index " << bad;
            EXPECT_STREQ(vorlane_last_error(), "chunk index out of bounds");
        }
        vorlane_free(handle);
    }
}

// The lookup re-derives the chunk count from the file; a fixed plan that does
// not fit the file (which vorlane_scan_fixed never makes) is refused.
TEST(Handle, FixedPlanThatDoesNotFitTheFileIsRefused) {
    TempDir dir;
    MappedFile* handle = vorlane_open(dir.write("f", "0123456789").c_str());
    ASSERT_NE(handle, nullptr);
    // The plan is installed directly rather than through vorlane_scan_fixed; index 2 still yields
    // the file's last two bytes, while index 3, whose start would lie past the 10-byte file, gets
    // the internal-error text instead of the ordinary bounds message.
    handle->replace_plan(FixedPlan{4, 5});
    ChunkView view{};
    EXPECT_EQ(vorlane_get_chunk(handle, 2, &view), 0);
    EXPECT_EQ(bytes_of(view), "89");
    EXPECT_EQ(vorlane_get_chunk(handle, 3, &view), -1);
    EXPECT_STREQ(vorlane_last_error(), "internal error: fixed chunk bounds overflow");
    vorlane_free(handle);
}

// vorlane_get_range makes the same checks in the same order, naming its own
// output.
TEST(Handle, GetChunkAndGetRangeCheckInOrderAndLeaveTheOutputAloneOnFailure) {
    TempDir dir;
    const std::string path = dir.write("f", "a\nb\nc\n");
    MappedFile* planned = vorlane_open(path.c_str());
    MappedFile* unplanned = vorlane_open(path.c_str());
    ASSERT_NE(planned, nullptr);
    ASSERT_NE(unplanned, nullptr);
    // A target size of 1 leaves one chunk per line, and the file has three lines.
    ASSERT_EQ(vorlane_scan_chunks(planned, 1), 3u);

    struct Case {
        const char* name;
        const MappedFile* handle;
        std::uint64_t index;
        bool null_out;
        const char* message;
    };
    // The cases fix the order of the checks: a null handle is reported before a null output, and a
    // null output before a bad index, even when the index is valid.
    const std::vector<Case> cases = {
        {"null handle", nullptr, 0, false, "handle is null"},
        {"null handle before null out_chunk and bad index", nullptr, 99, true, "handle is null"},
        {"null out_chunk before bad index", planned, 99, true, "out_chunk is null"},
        {"null out_chunk with a good index", planned, 0, true, "out_chunk is null"},
        {"index equal to the count", planned, 3, false, "chunk index out of bounds"},
        {"largest index", planned, kMax, false, "chunk index out of bounds"},
        {"no plan yet", unplanned, 0, false, "chunk index out of bounds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkView view;
        // Filling the output with a known byte means any write made on the failure path shows up
        // in the byte-by-byte check below; memcpy reads the object's raw bytes.
        std::memset(&view, 0xA5, sizeof view);
        EXPECT_EQ(vorlane_get_chunk(c.handle, c.index, c.null_out ? nullptr : &view), -1);
        EXPECT_STREQ(vorlane_last_error(), c.message);
        unsigned char bytes[sizeof view];
        std::memcpy(bytes, &view, sizeof view);
        for (const unsigned char b : bytes) EXPECT_EQ(b, 0xA5);

        ::ByteRange range{kMax, kMax};
        EXPECT_EQ(vorlane_get_range(c.handle, c.index, c.null_out ? nullptr : &range), -1);
        const std::string message = c.message;
        // vorlane_get_range reports the same failures as vorlane_get_chunk, except that a null
        // output is named out_range.
        EXPECT_EQ(vorlane_last_error(),
                  message == "out_chunk is null" ? std::string("out_range is null") : message);
        EXPECT_EQ(range.start, kMax);
        EXPECT_EQ(range.end, kMax);
    }
    vorlane_free(planned);
    vorlane_free(unplanned);
}

// Every kind of plan, read back as offsets: each range holds exactly the
// bytes vorlane_get_chunk gives for the same index, and the ranges tile the
// file in order.
TEST(Handle, GetRangeGivesTheChunksOfEveryPlanAsFileOffsets) {
    TempDir dir;
    std::string content;
    // Records end in CRLF and vary from 0 to 36 x's; every fifth record has a bare newline inside
    // its quotes, so newline, CRLF and quote-aware plans cut the file in different places.
    // Building stops once the text reaches 300000 bytes.
    for (int i = 0; content.size() < 300000; ++i)
        content += std::to_string(i) + ",\"q" + std::string(static_cast<std::size_t>(i % 37), 'x') +
                   (i % 5 ? "\"\r\n" : "\nin quotes\"\r\n");
    const std::string path = dir.write("records.csv", content);
    MappedFile* handle = vorlane_open(path.c_str());
    ASSERT_NE(handle, nullptr);
    const std::uint8_t crlf[] = {'\r', '\n'};

    struct Plan {
        const char* name;
        // A plain function pointer is enough because none of the lambdas capture; kMax needs no
        // capture since it is a namespace-scope constant.
        std::uint64_t (*run)(MappedFile*, const std::uint8_t*);
    };
    const Plan plans[] = {
        {"fixed", [](MappedFile* h, const std::uint8_t*) { return vorlane_scan_fixed(h, 4099); }},
        {"fixed, one chunk", [](MappedFile* h, const std::uint8_t*) { return vorlane_scan_fixed(h, kMax); }},
        {"target size", [](MappedFile* h, const std::uint8_t*) { return vorlane_scan_chunks(h, 5000); }},
        {"target size, pattern",
         [](MappedFile* h, const std::uint8_t* p) { return vorlane_scan_chunks_pattern(h, 5000, p, 2); }},
        {"records", [](MappedFile* h, const std::uint8_t*) { return vorlane_partition_records(h, 7, '\n'); }},
        {"records, pattern",
         [](MappedFile* h, const std::uint8_t* p) { return vorlane_partition_records_pattern(h, 7, p, 2); }},
        {"csv", [](MappedFile* h, const std::uint8_t*) { return vorlane_partition_csv(h, 7, '"'); }},
    };
    for (const Plan& plan : plans) {
        SCOPED_TRACE(plan.name);
        // Each plan replaces the previous one on the same handle, so the ranges read back belong
        // to this plan alone.
        const std::uint64_t count = plan.run(handle, crlf);
        ASSERT_GT(count, 0u);
        std::uint64_t expected_start = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            ::ByteRange range{kMax, kMax};
            ChunkView view{};
            ASSERT_EQ(vorlane_get_range(handle, i, &range), 0) << vorlane_last_error();
            EXPECT_EQ(vorlane_last_error(), nullptr);
            ASSERT_EQ(vorlane_get_chunk(handle, i, &view), 0);
            EXPECT_EQ(range.start, expected_start);
            ASSERT_LE(range.start, range.end);
            ASSERT_LE(range.end, content.size());
            EXPECT_EQ(bytes_of(view), content.substr(range.start, range.end - range.start));
            expected_start = range.end;
        }
        // Ranges that start where the previous one ended and finish at the file's size tile the
        // whole file in order.
        EXPECT_EQ(expected_start, content.size());
        ::ByteRange range{kMax, kMax};
        EXPECT_EQ(vorlane_get_range(handle, count, &range), -1);
        EXPECT_STREQ(vorlane_last_error(), "chunk index out of bounds");
    }
    vorlane_free(handle);
}

// Replanning never moves or unmaps the file's bytes: a view taken from an
// earlier plan keeps pointing at the same bytes, and the new plan's chunks
// point into the same mapping.
TEST(Handle, ChunkViewsOutliveReplanning) {
    TempDir dir;
    MappedFile* handle = vorlane_open(dir.write("f", "alpha\nbeta\ngamma\ndelta\n").c_str());
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(vorlane_scan_chunks(handle, 1), 4u);
    ChunkView first{}, beta{};
    ASSERT_EQ(vorlane_get_chunk(handle, 0, &first), 0);
    ASSERT_EQ(vorlane_get_chunk(handle, 1, &beta), 0);
    ASSERT_EQ(bytes_of(beta), "beta\n");

    // The file is 23 bytes (6 + 5 + 6 + 6), so chunks of 5 give five chunks; beta, taken from the
    // earlier plan, must still read the same bytes.
    ASSERT_EQ(vorlane_scan_fixed(handle, 5), 5u);
    EXPECT_EQ(bytes_of(beta), "beta\n");
    ChunkView now{};
    ASSERT_EQ(vorlane_get_chunk(handle, 0, &now), 0);
    EXPECT_EQ(now.data, first.data);

    // Two chunks of two records each; the second starts after "alpha\n" and "beta\n", 11 bytes
    // into the same mapping that first points at.
    ASSERT_EQ(vorlane_partition_records(handle, 2, '\n'), 2u);
    EXPECT_EQ(bytes_of(beta), "beta\n");
    ASSERT_EQ(vorlane_get_chunk(handle, 1, &now), 0);
    EXPECT_EQ(bytes_of(now), "gamma\ndelta\n");
    EXPECT_EQ(now.data, first.data + 11);
    vorlane_free(handle);
}

}  // namespace
}  // namespace vorlane
