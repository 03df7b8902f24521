// The compressed-file calls at the C boundary: argument checks in their
// documented order, the -2 protocol of the planning and buffer calls, the
// sinks (index bytes, a partition's pieces, a sink that stops), and what a
// C host sees end to end on a file bgzip and gzip wrote.
#include <vorlane.h>

#include "support/c_interface.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

namespace {

using vorlane::test::error_text;
using vorlane::test::TempDir;

// The delimiter every planning call here is given, passed with length 1.
const std::uint8_t kLineFeed[] = {'\n'};

// Lines of 0 to 49 extra bytes (i % 50), so records vary in length; each line, the last included,
// ends with a line feed.
std::string numbered_lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "line " + std::to_string(i) + " " + std::string(i % 50, 'x') + "\n";
    return text;
}

// A sink that appends each piece to the std::string passed as context and returns 0 to go on, so a
// call that sinks several times builds one string in order.
int32_t collect(void* context, const uint8_t* bytes, uint64_t len) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), len);
    return 0;
}

// A sink that refuses its first piece: the tests expect the call to return -1, with "the caller's
// sink stopped the call" and VORLANE_ERROR_STOPPED.
int32_t stop_at_once(void*, const uint8_t*, uint64_t) { return 1; }

// Each test makes its own copy in a fresh directory. Members start in declaration order, so `dir`
// exists before `plain` is written and `text` is filled before it is written out. The gzip and
// bgzip tools must be on the path.
struct Files {
    TempDir dir;
    std::string text = numbered_lines(40000);
    std::string plain = dir.write("lines.txt", text);
    std::string gz = dir.file("lines.txt.gz");
    std::string bgz = dir.file("lines.txt.bgz");
    Files() {
        // EXPECT rather than ASSERT, as a constructor cannot return from the test; a failed tool
        // still marks the test failed.
        EXPECT_EQ(std::system(("gzip -c '" + plain + "' > '" + gz + "'").c_str()), 0);
        EXPECT_EQ(std::system(("bgzip -c '" + plain + "' > '" + bgz + "'").c_str()), 0);
    }
};

// Each case breaks one argument and leaves the others valid, so the message shows which check
// fired.
TEST(CompressedEntry, ArgumentChecksInTheirOrder) {
    Files f;
    CompressedRange ranges[4];
    uint64_t count = 0;
    // `backwards` puts 10 before 5, which the read call refuses with the message for an end before
    // its start.
    const CompressedRange range{0, 10, 0, 0};
    const CompressedRange backwards{10, 5, 0, 0};
    uint8_t buffer[16];
    uint64_t len = 0;
    int32_t format = 0;
    const uint8_t index_byte = 0;
    // The first field, 8, is read as the struct's size; it is below the first version's, so the
    // dialect is refused before its other fields count.
    const CsvDialect bad_dialect{8, ',', '"', -1, -1, -1, 1};
    // The bgzip file: its format needs no index, so an index-less call fails only on the broken
    // argument.
    const char* p = f.bgz.c_str();
    const struct {
        const char* name;
        std::function<int32_t()> call;
        const char* message;
    } cases[] = {
        {"format: path", [&] { return vorlane_compressed_format(nullptr, &format, nullptr); },
         "path is null"},
        {"format: out", [&] { return vorlane_compressed_format(p, nullptr, nullptr); }, "out_format is null"},
        {"index: path", [&] { return vorlane_build_index(nullptr, 0, nullptr, nullptr, collect, nullptr); },
         "path is null"},
        {"index: sink", [&] { return vorlane_build_index(p, 0, nullptr, nullptr, nullptr, nullptr); },
         "sink is null"},
        {"index: spacing", [&] { return vorlane_build_index(p, 4096, nullptr, nullptr, collect, nullptr); },
         "spacing must be 0 (the default, 4 MiB) or at least 65536"},
        {"plan: path",
         [&] {
             // Index null with length 0, 2 partitions, room for 4 ranges: only the null path is
             // wrong.
             return vorlane_plan_compressed_ranges(nullptr, nullptr, 0, 2, kLineFeed, 1, ranges, 4, &count);
         },
         "path is null"},
        {"plan: index",
         [&] { return vorlane_plan_compressed_ranges(p, nullptr, 3, 2, kLineFeed, 1, ranges, 4, &count); },
         "index is null with non-zero index_len"},
        {"plan: delimiter",
         [&] { return vorlane_plan_compressed_ranges(p, nullptr, 0, 2, kLineFeed, 0, ranges, 4, &count); },
         "delimiter_len must be > 0"},
        {"plan: count",
         [&] { return vorlane_plan_compressed_ranges(p, nullptr, 0, 2, kLineFeed, 1, ranges, 4, nullptr); },
         "out_count is null"},
        {"plan: ranges",
         [&] { return vorlane_plan_compressed_ranges(p, nullptr, 0, 2, kLineFeed, 1, nullptr, 4, &count); },
         "out_ranges is null with non-zero capacity"},
        {"plan: n",
         [&] { return vorlane_plan_compressed_ranges(p, nullptr, 0, 0, kLineFeed, 1, ranges, 4, &count); },
         "requested_partitions must be > 0"},
        {"csv: dialect",
         [&] {
             return vorlane_plan_compressed_csv_ranges(p, nullptr, 0, 2, &bad_dialect, ranges, 4, &count);
         },
         "dialect size is smaller than the first version of CsvDialect"},
        {"read: range",
         [&] { return vorlane_read_compressed_range(p, nullptr, 0, nullptr, buffer, 16, &len); },
         "range is null"},
        {"read: len",
         [&] { return vorlane_read_compressed_range(p, nullptr, 0, &range, buffer, 16, nullptr); },
         "out_len is null"},
        {"read: buffer",
         [&] { return vorlane_read_compressed_range(p, nullptr, 0, &range, nullptr, 16, &len); },
         "buffer is null with non-zero capacity"},
        {"read: backwards",
         [&] { return vorlane_read_compressed_range(p, nullptr, 0, &backwards, buffer, 16, &len); },
         "range end is before its start, or skip is past its start"},
        {"stream: index",
         [&] { return vorlane_stream_compressed_range(p, nullptr, 1, &range, collect, nullptr); },
         "index is null with non-zero index_len"},
        {"stream: sink",
         [&] { return vorlane_stream_compressed_range(p, &index_byte, 1, &range, nullptr, nullptr); },
         "sink is null"},
    };
    // Every case must return -1 and set exactly its message; the name labels any failure.
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(error_text(), c.message) << c.name;
    }
}

TEST(CompressedEntry, AHostPlansReadsAndStreamsAGzipFileThroughItsIndex) {
    Files f;
    int32_t format = -1;
    int32_t needs_index = -1;
    // needs_index is 1 for gzip and 0 for BGZF below; other tests pass null for it, and the call
    // still succeeds.
    ASSERT_EQ(vorlane_compressed_format(f.gz.c_str(), &format, &needs_index), 0) << error_text();
    EXPECT_EQ(format, VORLANE_FORMAT_GZIP);
    EXPECT_EQ(needs_index, 1);
    ASSERT_EQ(vorlane_compressed_format(f.bgz.c_str(), &format, &needs_index), 0);
    EXPECT_EQ(format, VORLANE_FORMAT_BGZF);
    EXPECT_EQ(needs_index, 0);
    // needs_index is not checked for a plain file.
    ASSERT_EQ(vorlane_compressed_format(f.plain.c_str(), &format, &needs_index), 0);
    EXPECT_EQ(format, VORLANE_FORMAT_PLAIN);

    // Without its index a gzip file does not plan; the message says what to do.
    CompressedRange ranges[6];
    uint64_t count = 0;
    EXPECT_EQ(vorlane_plan_compressed_ranges(f.gz.c_str(), nullptr, 0, 6, kLineFeed, 1, ranges, 6, &count),
              -1);
    EXPECT_NE(error_text().find("build its index first"), std::string::npos) << error_text();

    std::string index;
    // 65536 is the least non-zero spacing the index call takes. The index arrives through
    // `collect`, possibly in several pieces, and its bytes are then passed back as they are.
    ASSERT_EQ(vorlane_build_index(f.gz.c_str(), 65536, nullptr, nullptr, collect, &index), 0) << error_text();
    const auto* index_bytes = reinterpret_cast<const uint8_t*>(index.data());

    // Too small an array: -2 and the count needed, nothing else written.
    EXPECT_EQ(vorlane_plan_compressed_ranges(f.gz.c_str(), index_bytes, index.size(), 6, kLineFeed, 1, ranges,
                                             2, &count),
              -2);
    // With room for 2 of 6 ranges the call returns -2 and reports the 6 needed. The error text
    // stays empty: -2 is no error.
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(error_text(), "");
    ASSERT_EQ(vorlane_plan_compressed_ranges(f.gz.c_str(), index_bytes, index.size(), 6, kLineFeed, 1, ranges,
                                             6, &count),
              0)
        << error_text();

    std::string joined;
    std::string streamed;
    // Each range is read twice: once into one byte, which must return -2 and report the length end
    // - start, then into a buffer of that length. It is also streamed.
    for (uint64_t i = 0; i < count; ++i) {
        std::vector<uint8_t> buffer(ranges[i].end - ranges[i].start);
        uint64_t len = 0;
        uint8_t one = 0;
        EXPECT_EQ(
            vorlane_read_compressed_range(f.gz.c_str(), index_bytes, index.size(), &ranges[i], &one, 1, &len),
            -2);
        EXPECT_EQ(len, buffer.size());
        ASSERT_EQ(vorlane_read_compressed_range(f.gz.c_str(), index_bytes, index.size(), &ranges[i],
                                                buffer.data(), buffer.size(), &len),
                  0)
            << error_text();
        // Joining the ranges in order must give the text back, so the ranges cover it with no gap
        // and no overlap.
        joined.append(buffer.begin(), buffer.end());
        ASSERT_EQ(vorlane_stream_compressed_range(f.gz.c_str(), index_bytes, index.size(), &ranges[i],
                                                  collect, &streamed),
                  0);
    }
    // EXPECT_TRUE keeps a failure from printing two texts of 40000 lines each.
    EXPECT_TRUE(joined == f.text);
    EXPECT_TRUE(streamed == f.text);

    // A sink that stops fails the call.
    EXPECT_EQ(vorlane_stream_compressed_range(f.gz.c_str(), index_bytes, index.size(), &ranges[1],
                                              stop_at_once, nullptr),
              -1);
    EXPECT_EQ(error_text(), "the caller's sink stopped the call");

    // The index is refused for another gzip file of the same text.
    const std::string other = f.dir.file("other.gz");
    // gzip -1 compresses the same text into other bytes; the index built for `f.gz` must be
    // refused.
    ASSERT_EQ(std::system(("gzip -1 -c '" + f.plain + "' > '" + other + "'").c_str()), 0);
    EXPECT_EQ(vorlane_plan_compressed_ranges(other.c_str(), index_bytes, index.size(), 6, kLineFeed, 1,
                                             ranges, 6, &count),
              -1);
    EXPECT_NE(error_text().find("the index was made from another file"), std::string::npos) << error_text();
}

// Every kind of failure sets its own code alongside the message, and a later success resets it to
// VORLANE_OK.
TEST(CompressedEntry, EachKindOfFailureHasItsCode) {
    Files f;
    std::string index;
    ASSERT_EQ(vorlane_build_index(f.gz.c_str(), 65536, nullptr, nullptr, collect, &index), 0) << error_text();
    const auto* index_bytes = reinterpret_cast<const uint8_t*>(index.data());
    const std::string other = f.dir.file("other.gz");
    const std::string one_frame = f.dir.file("one.zst");
    const std::string xz = f.dir.file("lines.xz");
    const std::string damaged = f.dir.file("damaged.gz");
    // The zstd and xz tools must be on the path as well.
    ASSERT_EQ(std::system(("gzip -1 -c '" + f.plain + "' > '" + other + "'").c_str()), 0);
    ASSERT_EQ(std::system(("zstd -q -c '" + f.plain + "' > '" + one_frame + "'").c_str()), 0);
    ASSERT_EQ(std::system(("xz -c '" + f.plain + "' > '" + xz + "'").c_str()), 0);
    {
        std::ifstream in(f.gz, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // XOR with 0x55 changes every byte value, so the middle byte of the compressed data is
        // surely altered; the damaged copy must fail to index with VORLANE_ERROR_DAMAGED.
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
        f.dir.write("damaged.gz", bytes);
    }
    CompressedRange ranges[6];
    uint64_t count = 0;
    int32_t format = 0;
    std::string sunk;
    const struct {
        const char* what;
        std::function<int32_t()> call;
        int32_t code;
    } cases[] = {
        {"a null path", [&] { return vorlane_compressed_format(nullptr, &format, nullptr); },
         VORLANE_ERROR_ARGUMENT},
        {"a missing file", [&] { return vorlane_compressed_format(f.dir.file("none").c_str(), &format, nullptr); },
         VORLANE_ERROR_SYSTEM},
        {"damaged data",
         [&] { return vorlane_build_index(damaged.c_str(), 65536, nullptr, nullptr, collect, &sunk); },
         VORLANE_ERROR_DAMAGED},
        {"another file's index",
         [&] {
             return vorlane_plan_compressed_ranges(other.c_str(), index_bytes, index.size(), 6, kLineFeed, 1,
                                                   ranges, 6, &count);
         },
         VORLANE_ERROR_INDEX_MISMATCH},
        {"no index for a gzip file",
         [&] {
             return vorlane_plan_compressed_ranges(f.gz.c_str(), nullptr, 0, 6, kLineFeed, 1, ranges, 6, &count);
         },
         VORLANE_ERROR_NEEDS_INDEX},
        {"a single zstd frame in parts",
         [&] {
             // One zstd frame asked for 4 partitions must fail with VORLANE_ERROR_CANNOT_CUT.
             return vorlane_plan_compressed_ranges(one_frame.c_str(), nullptr, 0, 4, kLineFeed, 1, ranges, 6,
                                                   &count);
         },
         VORLANE_ERROR_CANNOT_CUT},
        {"a sink that stops",
         [&] {
             // One range over the whole text of the BGZF file, read without an index; the sink
             // stops it at the first piece.
             CompressedRange whole{0, f.text.size(), 0, 0};
             return vorlane_stream_compressed_range(f.bgz.c_str(), nullptr, 0, &whole, stop_at_once, nullptr);
         },
         VORLANE_ERROR_STOPPED},
        {"an xz file", [&] { return vorlane_compressed_format(xz.c_str(), &format, nullptr); },
         VORLANE_ERROR_FORMAT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(vorlane_last_code(), c.code) << c.what << ": " << error_text();
        // The code goes with the text: a later success clears both.
        ASSERT_EQ(vorlane_compressed_format(f.plain.c_str(), &format, nullptr), 0);
        EXPECT_EQ(vorlane_last_code(), VORLANE_OK);
    }
}

// On a plain file the compressed planner must cut where the path planner does.
TEST(CompressedEntry, APlainFilePlansAsThePathPlanner) {
    Files f;
    CompressedRange ranges[7];
    ::ByteRange plain[7];
    uint64_t count = 0;
    uint64_t plain_count = 0;
    ASSERT_EQ(vorlane_plan_compressed_ranges(f.plain.c_str(), nullptr, 0, 7, kLineFeed, 1, ranges, 7, &count),
              0);
    ASSERT_EQ(vorlane_plan_partition_ranges(f.plain.c_str(), 7, kLineFeed, 1, 2, 0, plain, 7, &plain_count),
              0);
    ASSERT_EQ(count, plain_count);
    for (uint64_t i = 0; i < count; ++i) {
        EXPECT_EQ(ranges[i].start, plain[i].start);
        EXPECT_EQ(ranges[i].end, plain[i].end);
        // A plain file's ranges resume at their own start and skip nothing.
        EXPECT_EQ(ranges[i].resume_at, plain[i].start);
        EXPECT_EQ(ranges[i].skip, 0u);
    }
}

}  // namespace
