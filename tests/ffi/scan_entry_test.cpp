// The target-size scanning entry points: vorlane_scan_chunks,
// vorlane_scan_chunks_ex and vorlane_scan_chunks_pattern.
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

// Largest 64-bit value: used both as a target that must saturate to a single chunk and as a
// delimiter length that must be rejected.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// 2^63 is the smallest delimiter length the validation cases reject; one less is accepted in
// LargestPatternLengthPassesValidation.
constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

using Ranges = test::Spans;
using test::kCrlf;
using test::plan_of;
// Gives the pattern entry point the byte pointer for a delimiter string; its length is passed
// separately.
constexpr auto bytes = test::pattern_bytes;

// One worked example: file contents, the target and delimiter handed to the scan, and the
// half-open ranges it must store.
struct ScanCase {
    const char* name;
    std::string contents;
    std::uint64_t target_size;
    std::string delimiter;
    Ranges expected;
};

TEST(ScanEntry, WorkedExamples) {
    // The line feeds sit at 1, 4 and 8, so target 2 yields [0,5) ending just past the one at 4 and
    // [5,9) ending at the file length 9.
    const std::string lines = "a\nbb\nccc\n";
    // The CRLF pairs occupy 2-3 and 6-7 and "ef" has no terminator, so the expected [0,8) ends
    // just past the second pair.
    const std::string crlf_lines = "ab\r\ncd\r\nef";
    // Wiring only: the arguments reach the scan and its ranges come back as
    // chunks. The scanning rules themselves are tabled with the scanner.
    const std::vector<ScanCase> cases = {
        {"probes at 2 and 7", lines, 2, "\n", {{0, 5}, {5, 9}}},
        {"target 0 acts as 1", lines, 0, "\n", {{0, 2}, {2, 5}, {5, 9}}},
        {"target 2^64-1 saturates", lines, kMax, "\n", {{0, 9}}},
        {"another delimiter byte", "a,b,c", 1, ",", {{0, 2}, {2, 4}, {4, 5}}},
        {"pattern straddling the probe is not used", crlf_lines, 3, "\r\n", {{0, 8}, {8, 10}}},
    };
    // Each case writes its contents to "f" here and opens its own handle, freed at the end of that
    // case.
    TempDir dir;
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        MappedFile* handle = vorlane_open(dir.write("f", c.contents).c_str());
        ASSERT_NE(handle, nullptr) << vorlane_last_error();
        const std::uint64_t m = c.delimiter.size();

        // Every case runs through the pattern entry point; the byte entry joins only for one-byte
        // delimiters, and the shorthand only for a line feed because it takes no delimiter.
        std::vector<std::pair<const char*, std::function<std::uint64_t()>>> entries = {
            {"pattern",
             [&] { return vorlane_scan_chunks_pattern(handle, c.target_size, bytes(c.delimiter), m); }},
        };
        if (m == 1)
            entries.push_back({"byte", [&] {
                                   return vorlane_scan_chunks_ex(handle, c.target_size,
                                                                 static_cast<std::uint8_t>(c.delimiter[0]));
                               }});
        if (c.delimiter == "\n")
            entries.push_back({"line feed", [&] { return vorlane_scan_chunks(handle, c.target_size); }});

        for (const auto& [entry, scan] : entries) {
            SCOPED_TRACE(entry);
            // A fixed plan of one-byte chunks, counted as the file size, is planted first so that
            // a scan storing nothing would leave a plan unlike the expected one.
            ASSERT_EQ(vorlane_scan_fixed(handle, 1), c.contents.size());  // something to replace
            ChunkView file_start{};
            // Chunk 0 of the fixed plan begins at the file's first byte; its pointer is kept for
            // the check below.
            ASSERT_EQ(vorlane_get_chunk(handle, 0, &file_start), 0);
            EXPECT_EQ(scan(), c.expected.size());
            EXPECT_EQ(vorlane_last_error(), nullptr);
            // The count alone is not enough: plan_of reads back every stored range.
            EXPECT_EQ(plan_of(handle), c.expected);
            ChunkView first{};
            ASSERT_EQ(vorlane_get_chunk(handle, 0, &first), 0);
            // Both plans put chunk 0 at offset 0, so equal pointers show the new chunks point into
            // the same memory as the old.
            EXPECT_EQ(first.data, file_start.data);
        }
        vorlane_free(handle);
    }
}

// vorlane_scan_chunks is vorlane_scan_chunks_ex with a line feed, and a
// one-byte pattern scans exactly as that byte does.
TEST(ScanEntry, ShorthandAndOneBytePatternMatchTheByteEntry) {
    std::string text;
    std::uint32_t x = 7;
    // A fixed-seed linear congruential sequence makes the text repeatable: of 16 values, 0 gives a
    // line feed, 1 gives ';' and the rest letters 'c' to 'p', so each delimiter appears about once
    // in 16 bytes.
    for (int i = 0; i < 3000; ++i) {
        x = x * 1103515245u + 12345u;
        const unsigned r = (x >> 16) % 16;
        text += r == 0 ? '\n' : r == 1 ? ';' : static_cast<char>('a' + r);
    }
    TempDir dir;
    MappedFile* handle = vorlane_open(dir.write("f", text).c_str());
    ASSERT_NE(handle, nullptr);

    std::vector<std::uint64_t> targets;
    // Every target from 0 to 64, then larger ones including 2999, the file size 3000 and 5000 past
    // the end.
    for (std::uint64_t t = 0; t <= 64; ++t) targets.push_back(t);
    for (const std::uint64_t t : {100u, 999u, 2999u, 3000u, 5000u}) targets.push_back(t);

    for (const std::uint8_t d : {std::uint8_t{'\n'}, std::uint8_t{';'}}) {
        for (const std::uint64_t t : targets) {
            SCOPED_TRACE("delimiter " + std::to_string(d) + ", target " + std::to_string(t));
            // The byte entry point is the reference; its plan is read back before the other entry
            // points replace it.
            const std::uint64_t count = vorlane_scan_chunks_ex(handle, t, d);
            const Ranges by_byte = plan_of(handle);
            ASSERT_EQ(count, by_byte.size());
            // The 3000-byte file is never empty, so every scan must produce at least one chunk.
            ASSERT_GT(count, 0u);

            // The address of the single byte serves as a pattern of length 1.
            EXPECT_EQ(vorlane_scan_chunks_pattern(handle, t, &d, 1), count);
            EXPECT_EQ(plan_of(handle), by_byte);
            if (d == '\n') {
                EXPECT_EQ(vorlane_scan_chunks(handle, t), count);
                EXPECT_EQ(plan_of(handle), by_byte);
            }
        }
    }
    vorlane_free(handle);
}

// One rejected call: it receives the handle under test, though some cases ignore it and pass null,
// and message is the error text it must leave.
struct ValidationCase {
    const char* name;
    std::function<std::uint64_t(MappedFile*)> call;
    const char* message;
};

// The cases fix the order of checks: a null handle is reported before any delimiter problem, a
// zero length before a null delimiter, and a null delimiter before the range check that rejects
// lengths from 2^63 up.
std::vector<ValidationCase> validation_cases() {
    return {
        {"scan_chunks, null handle", [](MappedFile*) { return vorlane_scan_chunks(nullptr, 1); },
         "handle is null"},
        {"scan_chunks_ex, null handle", [](MappedFile*) { return vorlane_scan_chunks_ex(nullptr, 1, '\n'); },
         "handle is null"},
        {"pattern, null handle before the delimiter checks",
         [](MappedFile*) { return vorlane_scan_chunks_pattern(nullptr, 1, nullptr, 0); }, "handle is null"},
        {"length 0 with a null delimiter",
         [](MappedFile* h) { return vorlane_scan_chunks_pattern(h, 1, nullptr, 0); },
         "delimiter_len must be > 0"},
        {"length 0 with a delimiter",
         [](MappedFile* h) { return vorlane_scan_chunks_pattern(h, 1, kCrlf, 0); },
         "delimiter_len must be > 0"},
        {"null delimiter of length 2",
         [](MappedFile* h) { return vorlane_scan_chunks_pattern(h, 1, nullptr, 2); }, "delimiter is null"},
        {"null delimiter before the range check",
         [](MappedFile* h) { return vorlane_scan_chunks_pattern(h, 1, nullptr, kTopBit); },
         "delimiter is null"},
        {"length 2^63", [](MappedFile* h) { return vorlane_scan_chunks_pattern(h, 1, kCrlf, kTopBit); },
         "delimiter_len exceeds supported range"},
        {"length 2^64-1", [](MappedFile* h) { return vorlane_scan_chunks_pattern(h, 1, kCrlf, kMax); },
         "delimiter_len exceeds supported range"},
    };
}

// A call that fails validation changes nothing but the error text: the
// previous plan, of either kind, keeps serving its chunks.
TEST(ScanEntry, ValidationFailuresInOrderKeepThePreviousPlan) {
    TempDir dir;
    // Line feeds at 3, 7 and 11 make a scan with target 1 give three chunks, and fixed chunks of 5
    // over 12 bytes also make three, as asserted below.
    MappedFile* handle = vorlane_open(dir.write("f", "ab\r\ncd\r\nef\r\n").c_str());
    ASSERT_NE(handle, nullptr);
    const std::vector<std::pair<const char*, std::function<std::uint64_t()>>> previous_plans = {
        {"range plan", [&] { return vorlane_scan_chunks(handle, 1); }},
        {"fixed plan", [&] { return vorlane_scan_fixed(handle, 5); }},
    };
    for (const auto& [plan_name, make_plan] : previous_plans) {
        SCOPED_TRACE(plan_name);
        ASSERT_EQ(make_plan(), 3u);
        const Ranges before = plan_of(handle);
        for (const ValidationCase& c : validation_cases()) {
            SCOPED_TRACE(c.name);
            EXPECT_FAILS_KEEPING_PLAN(handle, c.call(handle), c.message);
            // The whole plan is compared, not just its chunk count.
            EXPECT_EQ(plan_of(handle), before);
        }
    }
    vorlane_free(handle);
}

// The largest accepted length passes validation. The pattern can never fit
// in a two-byte file, so the scan never reads past the caller's two bytes.
TEST(ScanEntry, LargestPatternLengthPassesValidation) {
    TempDir dir;
    MappedFile* handle = vorlane_open(dir.write("f", "ab").c_str());
    ASSERT_NE(handle, nullptr);
    // With no delimiter found, every target, including 0 and the maximum, leaves the whole file as
    // one chunk [0,2).
    for (const std::uint64_t target : {std::uint64_t{0}, std::uint64_t{1}, kMax}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(vorlane_scan_chunks_pattern(handle, target, kCrlf, kTopBit - 1), 1u);
        EXPECT_EQ(vorlane_last_error(), nullptr);
        EXPECT_EQ(plan_of(handle), (Ranges{{0, 2}}));
    }
    vorlane_free(handle);
}

// Reaches inside the handle to plant a plan no public call makes: built
// only with the library's internals, not against the shared library.
#ifdef VORLANE_TEST_SEAMS
// On an empty file every scan entry point stores "no plan" and reports no
// error; the pattern entry point still checks its delimiter first.
TEST(ScanEntry, EmptyFileLeavesNoPlanAfterTheDelimiterChecks) {
    struct Case {
        const char* name;
        std::function<std::uint64_t(MappedFile*)> call;
        // The four successful calls include a huge target; the three rejected ones show the
        // delimiter checks still run on an empty file.
        const char* message;  // null: succeeds with 0 and no plan
    };
    const std::vector<Case> cases = {
        {"scan_chunks", [](MappedFile* h) { return vorlane_scan_chunks(h, 1); }, nullptr},
        {"scan_chunks_ex", [](MappedFile* h) { return vorlane_scan_chunks_ex(h, 5, ','); }, nullptr},
        {"scan_chunks_pattern", [](MappedFile* h) { return vorlane_scan_chunks_pattern(h, 1, kCrlf, 2); },
         nullptr},
        {"scan_chunks_pattern, huge target",
         [](MappedFile* h) { return vorlane_scan_chunks_pattern(h, kMax, kCrlf, 1); }, nullptr},
        {"length 0 still rejected",
         [](MappedFile* h) { return vorlane_scan_chunks_pattern(h, 1, nullptr, 0); },
         "delimiter_len must be > 0"},
        {"null delimiter still rejected",
         [](MappedFile* h) { return vorlane_scan_chunks_pattern(h, 1, nullptr, 2); }, "delimiter is null"},
        {"length 2^63 still rejected",
         [](MappedFile* h) { return vorlane_scan_chunks_pattern(h, 1, kCrlf, kTopBit); },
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
        // The planted chunk must be reachable before each call, so the later lookup tells whether
        // the call replaced it.
        ASSERT_EQ(vorlane_get_chunk(handle, 0, &view), 0);

        // Success and rejection both return 0 here; only the error text and the plan tell them
        // apart.
        EXPECT_EQ(c.call(handle), 0u);
        if (c.message == nullptr) {
            EXPECT_EQ(vorlane_last_error(), nullptr);
            // After a successful call on the empty file no chunk 0 exists, so the lookup fails
            // with the out-of-bounds text.
            EXPECT_EQ(vorlane_get_chunk(handle, 0, &view), -1);
            EXPECT_STREQ(vorlane_last_error(), "chunk index out of bounds");
        } else {
            EXPECT_STREQ(vorlane_last_error(), c.message);
            // A rejected call leaves the planted chunk in place.
            EXPECT_EQ(vorlane_get_chunk(handle, 0, &view), 0);
        }
    }
    vorlane_free(handle);
}
#endif

// A successful scan replaces whatever plan came before, also one with more
// chunks than the scan makes: no chunk of the old plan stays reachable.
TEST(ScanEntry, SuccessfulScanReplacesAnyPreviousPlan) {
    TempDir dir;
    // Line feeds at 1, 4 and 8, as in the worked examples, so target 2 gives [0,5) and [5,9).
    MappedFile* handle = vorlane_open(dir.write("f", "a\nbb\nccc\n").c_str());
    ASSERT_NE(handle, nullptr);
    // The earlier plans vary in kind and count; fixed chunks of 2 give five, more than the two the
    // final scan makes.
    const std::vector<std::pair<const char*, std::function<std::uint64_t()>>> previous_plans = {
        {"fixed plan", [&] { return vorlane_scan_fixed(handle, 2); }},
        {"partitions", [&] { return vorlane_partition_records(handle, 2, 'b'); }},
        {"earlier scan", [&] { return vorlane_scan_chunks(handle, 1); }},
        {"earlier pattern scan", [&] { return vorlane_scan_chunks_pattern(handle, 100, kCrlf, 2); }},
    };
    for (const auto& [name, make_plan] : previous_plans) {
        SCOPED_TRACE(name);
        ASSERT_GT(make_plan(), 0u);
        // The earlier plan must differ from the scan's result, or the check after the scan could
        // pass without any replacement.
        ASSERT_NE(plan_of(handle), (Ranges{{0, 5}, {5, 9}}));
        EXPECT_EQ(vorlane_scan_chunks(handle, 2), 2u);
        EXPECT_EQ(plan_of(handle), (Ranges{{0, 5}, {5, 9}}));
    }
    vorlane_free(handle);
}

}  // namespace
}  // namespace vorlane
