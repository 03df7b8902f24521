// The record partitioning entry points: vorlane_partition_records and
// vorlane_partition_records_pattern.
#ifdef VORLANE_TEST_SEAMS
#include "ffi/mapped_file.h"
#endif
#include "support/c_interface.h"
#include "support/test_files.h"

#include <vorlane.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vorlane {
namespace {

using test::TempDir;

// Used both as a partition count far above any file length and as a delimiter length beyond the
// accepted range.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// 2^63 is the smallest delimiter length rejected as out of range; one less, 2^63-1, is the largest
// accepted.
constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

using Ranges = test::Spans;
using test::kCrlf;
using test::plan_of;
constexpr auto bytes = test::pattern_bytes;

// Each case runs through the pattern entry and, for a one-byte delimiter, also through the byte
// entry, on one handle opened per case.
TEST(PartitionEntry, WorkedExamples) {
    struct Case {
        const char* name;
        std::string contents;
        std::uint64_t requested;
        std::string delimiter;
        Ranges expected;
    };
    // Twelve bytes: three four-byte "ab\r\n" records.
    const std::string crlf3 = "ab\r\nab\r\nab\r\n";
    // Wiring only: the arguments reach the partitioner and its ranges come
    // back as chunks. The partitioning rules are tabled with the scanner.
    const std::vector<Case> cases = {
        {"targets already after delimiters",
         "abc\nabc\nabc\nabc\n",
         4,
         "\n",
         {{0, 4}, {4, 8}, {8, 12}, {12, 16}}},
        {"pattern straddling the target is skipped", crlf3, 4, "\r\n", {{0, 8}, {8, 12}}},
        {"count cut to the length", "a\nb\n", 10, "\n", {{0, 2}, {2, 4}}},
        {"one partition needs no delimiter", "no delimiter here", 1, "\n", {{0, 17}}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case writes the same name "f", so each one overwrites the previous case's contents
        // before it is opened.
        MappedFile* handle = vorlane_open(dir.write("f", c.contents).c_str());
        ASSERT_NE(handle, nullptr) << vorlane_last_error();
        // The byte entry point takes a single byte, so it is added only for one-byte delimiters.
        const std::uint64_t m = c.delimiter.size();

        std::vector<std::pair<const char*, std::function<std::uint64_t()>>> entries = {
            {"pattern",
             [&] { return vorlane_partition_records_pattern(handle, c.requested, bytes(c.delimiter), m); }},
        };
        if (m == 1)
            entries.push_back({"byte", [&] {
                                   return vorlane_partition_records(
                                       handle, c.requested, static_cast<std::uint8_t>(c.delimiter[0]));
                               }});
        for (const auto& [entry, partition] : entries) {
            SCOPED_TRACE(entry);
            // With a fixed size of 1 the plan has one chunk per byte, so its count is the file
            // length, e.g. 16 for the first case.
            ASSERT_EQ(vorlane_scan_fixed(handle, 1), c.contents.size());  // something to replace
            ChunkView file_start{};
            // Chunk 0 of that fixed plan starts at byte 0 of the mapping; comparing it with the
            // first chunk after partitioning shows the new plan still points into the same mapped
            // bytes.
            ASSERT_EQ(vorlane_get_chunk(handle, 0, &file_start), 0);
            // The returned count must match the number of expected ranges, and the chunks served
            // afterwards must match those ranges exactly.
            EXPECT_EQ(partition(), c.expected.size());
            EXPECT_EQ(vorlane_last_error(), nullptr);
            EXPECT_EQ(plan_of(handle), c.expected);
            ChunkView first{};
            ASSERT_EQ(vorlane_get_chunk(handle, 0, &first), 0);
            EXPECT_EQ(first.data, file_start.data);
        }
        vorlane_free(handle);
    }
}

// A one-byte pattern partitions exactly as the byte entry point does.
TEST(PartitionEntry, OneBytePatternMatchesTheByteEntry) {
    // Builds 2000 bytes from a 32-bit linear congruential generator with a fixed seed, so the text
    // is the same on every run.
    std::string text;
    std::uint32_t x = 11;
    for (int i = 0; i < 2000; ++i) {
        // Unsigned 32-bit arithmetic wraps, so each step is taken modulo 2^32.
        x = x * 1103515245u + 12345u;
        // r lies in 0..23: 0 gives a line feed, 1 a semicolon, and 2..23 the letters 'c' to 'x',
        // so '#' never occurs.
        const unsigned r = (x >> 16) % 24;
        text += r == 0 ? '\n' : r == 1 ? ';' : static_cast<char>('a' + r);
    }
    TempDir dir;
    MappedFile* handle = vorlane_open(dir.write("f", text).c_str());
    ASSERT_NE(handle, nullptr);

    // Counts 1 to 64, then values below, at and above the 2000-byte length, and finally kMax.
    std::vector<std::uint64_t> counts;
    for (std::uint64_t n = 1; n <= 64; ++n) counts.push_back(n);
    for (const std::uint64_t n : {100u, 1999u, 2000u, 5000u}) counts.push_back(n);
    counts.push_back(kMax);

    // '#' is absent from the text, so that delimiter covers a file with no record end; the count
    // must still be at least 1.
    for (const std::uint8_t d : {std::uint8_t{'\n'}, std::uint8_t{';'}, std::uint8_t{'#'}}) {
        for (const std::uint64_t n : counts) {
            SCOPED_TRACE("delimiter " + std::to_string(d) + ", count " + std::to_string(n));
            const std::uint64_t count = vorlane_partition_records(handle, n, d);
            const Ranges by_byte = plan_of(handle);
            ASSERT_EQ(count, by_byte.size());
            ASSERT_GT(count, 0u);
            // The address of d serves as a one-byte pattern; this call runs after the byte call on
            // the same handle and must reproduce that call's plan as it replaces it.
            EXPECT_EQ(vorlane_partition_records_pattern(handle, n, &d, 1), count);
            EXPECT_EQ(plan_of(handle), by_byte);
        }
    }
    vorlane_free(handle);
}

// A call that fails validation changes nothing but the error text: the
// previous plan, of either kind, keeps serving its chunks.
TEST(PartitionEntry, ValidationFailuresInOrderKeepThePreviousPlan) {
    struct Case {
        const char* name;
        std::function<std::uint64_t(MappedFile*)> call;
        const char* message;
    };
    // The case names record the order of the checks: for the pattern entry, a null handle, then a
    // zero length, then a null delimiter, then a length of 2^63 or more, then a zero count; for
    // the byte entry, the handle and then the count. Each case breaks two checks to show which
    // message wins.
    const std::vector<Case> cases = {
        {"byte, null handle before the count",
         [](MappedFile*) { return vorlane_partition_records(nullptr, 0, '\n'); }, "handle is null"},
        {"byte, count 0", [](MappedFile* h) { return vorlane_partition_records(h, 0, '\n'); },
         "requested_partitions must be > 0"},
        {"pattern, null handle first",
         [](MappedFile*) { return vorlane_partition_records_pattern(nullptr, 0, nullptr, 0); },
         "handle is null"},
        {"length 0 with a null delimiter",
         [](MappedFile* h) { return vorlane_partition_records_pattern(h, 2, nullptr, 0); },
         "delimiter_len must be > 0"},
        {"length 0 before the count",
         [](MappedFile* h) { return vorlane_partition_records_pattern(h, 0, kCrlf, 0); },
         "delimiter_len must be > 0"},
        {"null delimiter of length 2",
         [](MappedFile* h) { return vorlane_partition_records_pattern(h, 2, nullptr, 2); },
         "delimiter is null"},
        {"null delimiter before the range check and the count",
         [](MappedFile* h) { return vorlane_partition_records_pattern(h, 0, nullptr, kTopBit); },
         "delimiter is null"},
        {"length 2^63", [](MappedFile* h) { return vorlane_partition_records_pattern(h, 2, kCrlf, kTopBit); },
         "delimiter_len exceeds supported range"},
        {"length 2^64-1 before the count",
         [](MappedFile* h) { return vorlane_partition_records_pattern(h, 0, kCrlf, kMax); },
         "delimiter_len exceeds supported range"},
        {"pattern, count 0", [](MappedFile* h) { return vorlane_partition_records_pattern(h, 0, kCrlf, 2); },
         "requested_partitions must be > 0"},
        // The largest length passes the delimiter checks and reaches the count.
        {"length 2^63-1 then count 0",
         [](MappedFile* h) { return vorlane_partition_records_pattern(h, 0, kCrlf, kTopBit - 1); },
         "requested_partitions must be > 0"},
    };
    TempDir dir;
    // Twelve bytes in three CRLF records. Both earlier plans must make three chunks; a fixed size
    // of 5 splits the 12 bytes into 5, 5 and 2.
    MappedFile* handle = vorlane_open(dir.write("f", "ab\r\ncd\r\nef\r\n").c_str());
    ASSERT_NE(handle, nullptr);
    const std::vector<std::pair<const char*, std::function<std::uint64_t()>>> previous_plans = {
        {"range plan", [&] { return vorlane_partition_records(handle, 3, '\n'); }},
        {"fixed plan", [&] { return vorlane_scan_fixed(handle, 5); }},
    };
    for (const auto& [plan_name, make_plan] : previous_plans) {
        SCOPED_TRACE(plan_name);
        ASSERT_EQ(make_plan(), 3u);
        // Captured once per previous plan; every failing case is applied in turn to the same
        // handle and compared against it.
        const Ranges before = plan_of(handle);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_FAILS_KEEPING_PLAN(handle, c.call(handle), c.message);
            EXPECT_EQ(plan_of(handle), before);
        }
    }
    vorlane_free(handle);
}

// The largest accepted length passes validation. The pattern can never fit
// in a two-byte file, so partitioning never reads past the caller's bytes.
TEST(PartitionEntry, LargestPatternLengthPassesValidation) {
    TempDir dir;
    MappedFile* handle = vorlane_open(dir.write("f", "ab").c_str());
    ASSERT_NE(handle, nullptr);
    // Whether one, two or kMax partitions are asked for, the two-byte file, in which the pattern
    // cannot occur, yields one range covering it.
    for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{2}, kMax}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(vorlane_partition_records_pattern(handle, n, kCrlf, kTopBit - 1), 1u);
        EXPECT_EQ(vorlane_last_error(), nullptr);
        EXPECT_EQ(plan_of(handle), (Ranges{{0, 2}}));
    }
    vorlane_free(handle);
}

// Reaches inside the handle to plant a plan no public call makes: built
// only with the library's internals, not against the shared library.
#ifdef VORLANE_TEST_SEAMS
// On an empty file both entry points store "no plan" and report no error,
// whatever the count, but only after the pattern entry point's delimiter
// checks.
TEST(PartitionEntry, EmptyFileLeavesNoPlanBeforeTheCountCheck) {
    // Every call returns 0, whether it succeeds or fails, so only the error text and whether chunk
    // 0 is still served tell the two apart.
    struct Case {
        const char* name;
        std::function<std::uint64_t(MappedFile*)> call;
        const char* message;  // null: succeeds with 0 and no plan
    };
    // Count 0 succeeds here because the empty-file outcome comes before the count check; the three
    // delimiter faults are still rejected because their checks come first.
    const std::vector<Case> cases = {
        {"byte", [](MappedFile* h) { return vorlane_partition_records(h, 3, '\n'); }, nullptr},
        {"byte, count 0", [](MappedFile* h) { return vorlane_partition_records(h, 0, '\n'); }, nullptr},
        {"pattern", [](MappedFile* h) { return vorlane_partition_records_pattern(h, 3, kCrlf, 2); }, nullptr},
        {"pattern, count 0", [](MappedFile* h) { return vorlane_partition_records_pattern(h, 0, kCrlf, 2); },
         nullptr},
        {"length 0 still rejected",
         [](MappedFile* h) { return vorlane_partition_records_pattern(h, 0, nullptr, 0); },
         "delimiter_len must be > 0"},
        {"null delimiter still rejected",
         [](MappedFile* h) { return vorlane_partition_records_pattern(h, 3, nullptr, 2); },
         "delimiter is null"},
        {"length 2^63 still rejected",
         [](MappedFile* h) { return vorlane_partition_records_pattern(h, 3, kCrlf, kTopBit); },
         "delimiter_len exceeds supported range"},
    };
    TempDir dir;
    MappedFile* handle = vorlane_open(dir.write("empty", "").c_str());
    ASSERT_NE(handle, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No public call leaves a plan with chunks on an empty file; set one
        // directly so that the switch to "no plan" shows.
        handle->replace_plan(ChunkPlan{RangePlan{RangeList{ByteRange{0, 0}}}});
        ChunkView view{};
        // The planted plan must serve chunk 0 before the call, so that chunk 0 going out of bounds
        // afterwards can only come from the call storing "no plan".
        ASSERT_EQ(vorlane_get_chunk(handle, 0, &view), 0);

        EXPECT_EQ(c.call(handle), 0u);
        if (c.message == nullptr) {
            EXPECT_EQ(vorlane_last_error(), nullptr);
            EXPECT_EQ(vorlane_get_chunk(handle, 0, &view), -1);
            EXPECT_STREQ(vorlane_last_error(), "chunk index out of bounds");
        } else {
            EXPECT_STREQ(vorlane_last_error(), c.message);
            // A rejected call leaves the planted plan in place, so its chunk 0 is still served.
            EXPECT_EQ(vorlane_get_chunk(handle, 0, &view), 0);
        }
    }
    vorlane_free(handle);
}
#endif

// A successful call replaces whatever plan came before, also one with more
// chunks than the partitioning makes.
TEST(PartitionEntry, SuccessfulCallReplacesAnyPreviousPlan) {
    TempDir dir;
    // Sixteen bytes in four "abc\n" records; two partitions at '\n' split them at byte 8.
    MappedFile* handle = vorlane_open(dir.write("f", "abc\nabc\nabc\nabc\n").c_str());
    ASSERT_NE(handle, nullptr);
    const Ranges expected = {{0, 8}, {8, 16}};
    // A fixed size of 3 gives six chunks (five of 3 bytes and one of 1), the byte partitioning
    // into 4 gives four, and CRLF partitioning finds no CRLF and, since one partition needs no
    // delimiter, returns the whole file as a single range.
    const std::vector<std::pair<const char*, std::function<std::uint64_t()>>> previous_plans = {
        {"fixed plan", [&] { return vorlane_scan_fixed(handle, 3); }},
        {"scan", [&] { return vorlane_scan_chunks(handle, 1); }},
        {"earlier partitioning", [&] { return vorlane_partition_records(handle, 4, '\n'); }},
        {"earlier pattern partitioning",
         [&] { return vorlane_partition_records_pattern(handle, 1, kCrlf, 2); }},
    };
    for (const auto& [name, make_plan] : previous_plans) {
        SCOPED_TRACE(name);
        ASSERT_GT(make_plan(), 0u);
        // A previous plan equal to the expected one would make the replacement invisible, so each
        // must differ.
        ASSERT_NE(plan_of(handle), expected);
        // bytes("\n") with length 1 goes through the pattern entry, which must drop the earlier
        // plan whatever its kind or chunk count.
        EXPECT_EQ(vorlane_partition_records_pattern(handle, 2, bytes("\n"), 1), 2u);
        EXPECT_EQ(plan_of(handle), expected);
    }
    vorlane_free(handle);
}

}  // namespace
}  // namespace vorlane
