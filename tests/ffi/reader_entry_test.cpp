// The pull reader and the format query at the C boundary: argument checks
// in their documented order; a host that pushes a partition into a pipe by
// pulling it in a loop (what a decoder process of the command does) gets
// the decoded bytes; a damaged last unit fails the read that would give the
// last byte, and the reader keeps failing; a zstd file of one frame says it
// cannot be cut, and planning refuses it before any index.
#include <vorlane.h>

#include "support/c_interface.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using vorlane::test::error_text;
using vorlane::test::TempDir;

// A one-byte newline delimiter for the planning calls.
const std::uint8_t kLineFeed[] = {'\n'};

// Lines carry their number and 0 to 49 padding bytes, so every line is distinct and their lengths
// vary.
std::string numbered_lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + " " + std::string(i % 50, 'y') + "\n";
    return text;
}

// True only when the command exits with status 0; gzip, bgzip and zstd must be installed for the
// fixtures.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Members are initialized in declaration order: the directory first, then the text, which is
// written to `plain`, then the names the constructor fills with compressed copies.
struct Files {
    TempDir dir;
    std::string text = numbered_lines(60000);
    std::string plain = dir.write("lines.txt", text);
    std::string gz = dir.file("lines.txt.gz");
    std::string bgz = dir.file("lines.txt.bgz");
    std::string one_frame = dir.file("lines.txt.zst");
    Files() {
        // A failed compressor only marks the test as failed; construction continues.
        EXPECT_TRUE(shell("gzip -c '" + plain + "' > '" + gz + "'"));
        EXPECT_TRUE(shell("bgzip -c '" + plain + "' > '" + bgz + "'"));
        EXPECT_TRUE(shell("zstd -q -c < '" + plain + "' > '" + one_frame + "'"));
    }
};

std::string build_index(const std::string& path) {
    std::string index;
    // The callback receives the index in pieces and appends each one to the string passed as
    // context.
    const auto collect = [](void* context, const uint8_t* bytes, uint64_t len) -> int32_t {
        static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), len);
        return 0;
    };
    EXPECT_EQ(vorlane_build_index(path.c_str(), 65536, nullptr, nullptr, collect, &index), 0) << error_text();
    return index;
}

TEST(ReaderEntry, ArgumentChecksInTheirOrder) {
    Files f;
    // Covers the first ten decoded bytes, as the final read checks against text.substr(0, 10).
    const CompressedRange range{0, 10, 0, 0};
    // The end lies before the start, which the open rejects.
    const CompressedRange backwards{10, 5, 0, 0};
    const uint8_t index_byte = 0;
    // The size field carries sizeof of the caller's struct; 16 is below the first version's size,
    // and the query rejects it.
    CompressedInfo info{sizeof info, 0, 0, 0};
    CompressedInfo small{16, 0, 0, 0};
    // The bgzip file is opened with no index.
    RangeReader* reader = vorlane_reader_open(f.bgz.c_str(), nullptr, 0, &range);
    ASSERT_NE(reader, nullptr) << error_text();
    uint8_t buffer[16];
    uint64_t len = 0;
    const char* p = f.bgz.c_str();
    const struct {
        const char* name;
        std::function<bool()> fails;
        const char* message;
    } cases[] = {
        {"info: path", [&] { return vorlane_compressed_info(nullptr, &info) == -1; }, "path is null"},
        {"info: info", [&] { return vorlane_compressed_info(p, nullptr) == -1; }, "info is null"},
        {"info: size", [&] { return vorlane_compressed_info(p, &small) == -1; },
         "info size is smaller than the first version of CompressedInfo"},
        {"open: path", [&] { return vorlane_reader_open(nullptr, nullptr, 0, &range) == nullptr; }, "path is null"},
        {"open: index", [&] { return vorlane_reader_open(p, nullptr, 1, &range) == nullptr; },
         "index is null with non-zero index_len"},
        {"open: range", [&] { return vorlane_reader_open(p, &index_byte, 1, nullptr) == nullptr; },
         "range is null"},
        {"open: backwards", [&] { return vorlane_reader_open(p, nullptr, 0, &backwards) == nullptr; },
         "range end is before its start, or skip is past its start"},
        {"read: reader", [&] { return vorlane_reader_read(nullptr, buffer, 16, &len) == -1; }, "reader is null"},
        {"read: buffer", [&] { return vorlane_reader_read(reader, nullptr, 16, &len) == -1; },
         "buffer is null with non-zero capacity"},
        {"read: len", [&] { return vorlane_reader_read(reader, buffer, 16, nullptr) == -1; }, "out_len is null"},
    };
    // Each case must fail and leave exactly its own message, in the order listed.
    for (const auto& c : cases) {
        EXPECT_TRUE(c.fails()) << c.name;
        EXPECT_EQ(error_text(), c.message) << c.name;
    }
    // The checks consumed nothing: the reader still gives its first bytes.
    ASSERT_EQ(vorlane_reader_read(reader, buffer, 16, &len), 0) << error_text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), len), f.text.substr(0, 10));
    vorlane_reader_close(reader);
    // Closing a null reader is exercised as well; it must simply return.
    vorlane_reader_close(nullptr);
}

// Pulls the range into a pipe in a loop, as a host that feeds a worker
// does, while another thread drains the pipe; returns what came out, or
// the error text of the read that failed.
std::string pull_through_pipe(const std::string& path, const std::string& index, const CompressedRange& range,
                              std::string* failure) {
    RangeReader* reader = vorlane_reader_open(path.c_str(), reinterpret_cast<const uint8_t*>(index.data()),
                                              index.size(), &range);
    if (reader == nullptr) {
        *failure = error_text();
        return "";
    }
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::string drained;
    // Drains concurrently: without a reader, the writes below would block once the pipe's buffer
    // fills. It stops only at end of file.
    std::thread drain([&] {
        char chunk[8192];
        for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) > 0;) drained.append(chunk, got);
    });
    std::vector<uint8_t> piece(100000);
    uint64_t len = 0;
    // Ends on an error (-1) or a zero-length read, which marks the end of the range.
    while (vorlane_reader_read(reader, piece.data(), piece.size(), &len) == 0 && len > 0) {
        // write may take fewer bytes than asked, so it loops until the whole piece has gone.
        for (uint64_t done = 0; done < len;) {
            const ssize_t wrote = write(fds[1], piece.data() + done, len - done);
            EXPECT_GT(wrote, 0);
            if (wrote <= 0) break;
            done += static_cast<uint64_t>(wrote);
        }
    }
    *failure = error_text();
    // The write end must close before the join: the drain sees end of file only then, otherwise
    // the join would wait forever.
    close(fds[1]);
    drain.join();
    close(fds[0]);
    vorlane_reader_close(reader);
    return drained;
}

TEST(ReaderEntry, AHostPullsPlannedAndOffsetRangesIntoAPipe) {
    Files f;
    // Plain gzip needs an index built first; the bgzip file is planned with an empty index.
    const std::string index = build_index(f.gz);
    for (const auto& [path, given] : {std::pair{f.gz, index}, std::pair{f.bgz, std::string()}}) {
        SCOPED_TRACE(path);
        CompressedRange planned[5];
        uint64_t count = 0;
        ASSERT_EQ(vorlane_plan_compressed_ranges(path.c_str(), reinterpret_cast<const uint8_t*>(given.data()),
                                                 given.size(), 5, kLineFeed, 1, planned, 5, &count),
                  0)
            << error_text();
        std::vector<CompressedRange> ranges(planned, planned + count);
        const uint64_t length = f.text.size();
        // Besides the planned ranges: the whole text, the last 300000 bytes minus the final byte,
        // and a single byte.
        for (const auto& [start, end] : {std::pair<uint64_t, uint64_t>{0, length},
                                         {length - 300000, length - 1},
                                         {12345, 12346}})
            ranges.push_back({start, end, 0, start});
        std::string joined;
        for (const CompressedRange& r : ranges) {
            std::string failure;
            const std::string got = pull_through_pipe(path, given, r, &failure);
            EXPECT_EQ(failure, "");
            EXPECT_TRUE(got == f.text.substr(r.start, r.end - r.start)) << r.start << ":" << r.end;
            // Only the planned ranges, the first `count`, are joined; matching the whole text
            // shows they cover it in order with no gaps or overlaps.
            if (&r - ranges.data() < static_cast<std::ptrdiff_t>(count)) joined += got;
        }
        EXPECT_TRUE(joined == f.text);
    }
}

TEST(ReaderEntry, ADamagedLastUnitFailsTheReadThatWouldGiveTheLastByte) {
    // Stored blocks: the flipped byte comes out as it is, and only the
    // block's CRC-32 can tell.
    TempDir dir;
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += std::to_string(i * 2654435761u) + "\n";
    const std::string plain = dir.write("stored.txt", text);
    const std::string path = dir.file("stored.bgz");
    // Level 0 stores the blocks uncompressed, so the text appears verbatim in the file.
    ASSERT_TRUE(shell("bgzip -l 0 -c '" + plain + "' > '" + path + "'"));
    std::string bytes = vorlane::test::read_file(path);
    const std::uint64_t flipped = 150000;  // in the third block of 65280 bytes
    // Stored text can be found directly in the file; flipping the lowest bit of its first byte
    // damages the data without breaking the block's framing.
    const std::size_t at = bytes.find(text.substr(flipped, 40));
    ASSERT_NE(at, std::string::npos);
    bytes[at] ^= 0x01;
    dir.write("stored.bgz", bytes);

    // Starts in the second block and ends 10 bytes before the flipped byte. With blocks of 65280
    // bytes, the third spans 130560 to 195840, so both the end 149990 and the damage at 150000 lie
    // in that last unit.
    const CompressedRange range{flipped - 20000, flipped - 10, 0, flipped - 20000};
    RangeReader* reader = vorlane_reader_open(path.c_str(), nullptr, 0, &range);
    ASSERT_NE(reader, nullptr) << error_text();
    std::string given;
    std::vector<uint8_t> page(4096);
    uint64_t len = 0;
    int32_t rc = 0;
    while ((rc = vorlane_reader_read(reader, page.data(), page.size(), &len)) == 0 && len > 0)
        given.append(reinterpret_cast<char*>(page.data()), len);
    ASSERT_EQ(rc, -1);
    const std::string failure = error_text();
    EXPECT_NE(failure.find(path + ": checksum mismatch"), std::string::npos) << failure;
    EXPECT_TRUE(given == text.substr(range.start, given.size()));
    // The range holds 19990 bytes: (19990 - 1) / 4096 = 4 full pages, 16384 bytes, come out. The
    // fifth read would give the last byte, and it fails instead.
    EXPECT_EQ(given.size(), (range.end - range.start - 1) / page.size() * page.size());
    // The reader keeps failing after the first error and reports the same text.
    EXPECT_EQ(vorlane_reader_read(reader, page.data(), page.size(), &len), -1);
    EXPECT_EQ(error_text(), failure);
    vorlane_reader_close(reader);
}

TEST(ReaderEntry, OneZstdFrameCannotBeCutAndIsRefusedBeforeAnyIndex) {
    Files f;
    const struct {
        const std::string* path;
        int32_t format, needs_index, can_be_cut;
    } cases[] = {
        {&f.plain, VORLANE_FORMAT_PLAIN, 0, 1},
        {&f.gz, VORLANE_FORMAT_GZIP, 1, 1},
        {&f.bgz, VORLANE_FORMAT_BGZF, 0, 1},
        {&f.one_frame, VORLANE_FORMAT_ZSTD, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.path);
        // Fields prefilled with -1 show that the query writes each of them.
        CompressedInfo info{sizeof info, -1, -1, -1};
        ASSERT_EQ(vorlane_compressed_info(c.path->c_str(), &info), 0) << error_text();
        EXPECT_EQ(info.size, sizeof info);
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(info.needs_index, c.needs_index);
        EXPECT_EQ(info.can_be_cut, c.can_be_cut);
    }
    CompressedRange ranges[4];
    uint64_t count = 0;
    // Four partitions of a single-frame zstd file are refused with the cannot-be-cut message,
    // placed right after the prefix.
    EXPECT_EQ(vorlane_plan_compressed_ranges(f.one_frame.c_str(), nullptr, 0, 4, kLineFeed, 1, ranges, 4, &count),
              -1);
    EXPECT_EQ(error_text().find("range planning failed: " + f.one_frame +
                                ": a zstd file of a single frame cannot be cut"),
              0u)
        << error_text();
    // One partition is the whole output: that still takes the index.
    EXPECT_EQ(vorlane_plan_compressed_ranges(f.one_frame.c_str(), nullptr, 0, 1, kLineFeed, 1, ranges, 4, &count),
              -1);
    // With one partition, the refusal asks for the index instead.
    EXPECT_NE(error_text().find("build its index first"), std::string::npos) << error_text();
}

}  // namespace
