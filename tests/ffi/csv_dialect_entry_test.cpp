// The CSV dialect entry points: the dialect's checks and where they stand
// among the others, a failed call keeping the handle's plan, the size field
// that lets the record grow, the handle and every source mode agreeing with
// the reader's model on random files, and record ends of a buffer.
#include <vorlane.h>

#include "support/c_interface.h"
#include "support/naive_csv.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using vorlane::test::error_text;
using vorlane::test::plan_of;
using vorlane::test::Spans;
using vorlane::test::TempDir;

// Fill value for every output the tests hand to an entry point; a call that leaves it in place
// wrote nothing, which is how the failure cases show that outputs stay as they were.
constexpr std::uint64_t kSentinel = 0xDEADBEEFCAFEF00DULL;

// Copies the header's default initializer into a value the tests can change field by field.
CsvDialect default_dialect() {
    const CsvDialect d = VORLANE_CSV_DIALECT_DEFAULT;
    return d;
}

// Flattens the reader model's ranges into (start, end) pairs, the form plan_of and
// Planned::written give, so the two compare with EXPECT_EQ.
Spans spans_of(const vorlane::RangeList& ranges) {
    Spans out;
    for (const auto& r : ranges) out.emplace_back(r.start, r.end);
    return out;
}

// Hands the reader model the same syntax as the dialect; the braces follow CsvSyntax's field
// order, and doublequote, an integer in the C record, becomes a bool where any non-zero value
// means on.
vorlane::CsvSyntax syntax_of(const CsvDialect& d) {
    return {d.delimiter, d.quote, d.escape, d.comment, d.line_end, d.doublequote != 0};
}

// vorlane_plan_csv_dialect_ranges into an array of `capacity` sentinels.
struct Planned {
    // 0 on success, -1 on a failed check with the text in the last error, -2 when the capacity was
    // too small for the plan.
    int32_t status;
    // Starts at kSentinel so a test can tell whether the call wrote the count at all.
    std::uint64_t count = kSentinel;
    // `capacity` ranges, each preset to kSentinel in both fields, so entries the call did not
    // write stay recognisable.
    std::vector<ByteRange> array;
    // Takes the first `count` entries but no more than the array holds: after a -2 result count is
    // the needed number, larger than the array, and an unwritten kSentinel count would run far
    // past it.
    Spans written() const {
        Spans out;
        for (std::uint64_t i = 0; i < count && i < array.size(); ++i) out.emplace_back(array[i].start, array[i].end);
        return out;
    }
};

// Plans `path` into a fresh sentinel-filled array; the default window of 65536 is the smallest the
// windowed mode accepts.
Planned plan(const std::string& path, std::uint64_t n, const CsvDialect& d, int32_t mode, std::uint64_t capacity,
             std::uint64_t window = 65536) {
    Planned p{0, kSentinel, std::vector<ByteRange>(capacity, ByteRange{kSentinel, kSentinel})};
    // An empty vector's data() may or may not be null, so capacity 0 passes an explicit null, the
    // form the two-call probe uses.
    p.status = vorlane_plan_csv_dialect_ranges(path.c_str(), n, &d, mode, window, capacity ? p.array.data() : nullptr,
                                               capacity, &p.count);
    return p;
}

// One dialect with a single field made invalid, and the exact last-error text each dialect entry
// point must give for it.
struct BadDialect {
    const char* name;
    CsvDialect dialect;
    const char* message;
};

// Each case starts from the default and changes one field through `with`, so the expected message
// names the only rule broken; a size even one byte below sizeof(CsvDialect) is rejected.
std::vector<BadDialect> bad_dialects() {
    const CsvDialect d = default_dialect();
    // Copies the default and applies the generic callable `change` to the copy, so each case gets
    // its own CsvDialect while the default stays unchanged.
    auto with = [&](auto change) {
        CsvDialect changed = d;
        change(changed);
        return changed;
    };
    // Byte fields are checked as ints: the delimiter must lie in 0 to 255, while quote, escape,
    // comment and line_end may also be -1; CR and LF are refused for all but line_end, and set
    // bytes must differ, line_end against the delimiter included.
    return {
        {"size of nothing", with([](CsvDialect& x) { x.size = 0; }),
         "dialect size is smaller than the first version of CsvDialect"},
        {"size one short", with([](CsvDialect& x) { x.size = sizeof(CsvDialect) - 1; }),
         "dialect size is smaller than the first version of CsvDialect"},
        {"no delimiter", with([](CsvDialect& x) { x.delimiter = -1; }),
         "dialect delimiter must be a byte value (0 to 255)"},
        {"delimiter above a byte", with([](CsvDialect& x) { x.delimiter = 256; }),
         "dialect delimiter must be a byte value (0 to 255)"},
        {"quote below -1", with([](CsvDialect& x) { x.quote = -2; }),
         "dialect quote, escape, comment and line_end must be a byte value (0 to 255) or -1"},
        {"line end above a byte", with([](CsvDialect& x) { x.line_end = 300; }),
         "dialect quote, escape, comment and line_end must be a byte value (0 to 255) or -1"},
        {"LF delimiter", with([](CsvDialect& x) { x.delimiter = '\n'; }),
         "dialect delimiter, quote, escape and comment cannot be CR or LF"},
        {"CR quote", with([](CsvDialect& x) { x.quote = '\r'; }),
         "dialect delimiter, quote, escape and comment cannot be CR or LF"},
        {"LF comment", with([](CsvDialect& x) { x.comment = '\n'; }),
         "dialect delimiter, quote, escape and comment cannot be CR or LF"},
        {"delimiter is the quote", with([](CsvDialect& x) { x.delimiter = '"'; }),
         "dialect bytes must differ from each other"},
        {"delimiter is the escape", with([](CsvDialect& x) { x.escape = ','; }),
         "dialect bytes must differ from each other"},
        {"delimiter is the comment", with([](CsvDialect& x) { x.comment = ','; }),
         "dialect bytes must differ from each other"},
        {"escape is the quote", with([](CsvDialect& x) { x.escape = '"'; }), "dialect bytes must differ from each other"},
        {"line end is the delimiter", with([](CsvDialect& x) { x.line_end = ','; }),
         "dialect bytes must differ from each other"},
    };
}

TEST(CsvDialectEntry, BadDialectsFailWithTheFirstCheckAndKeepThePlan) {
    TempDir dir;
    // Ten bytes whose LF at offset 4 is inside the quoted field, so records end at 8 and 10.
    const std::string path = dir.write("a.csv", "a,\"b\nc\"\nd\n");
    MappedFile* handle = vorlane_open(path.c_str());
    ASSERT_NE(handle, nullptr);
    // Gives the handle a known plan of ceil(10 / 3) = 4 chunks before the failing calls, so a kept
    // plan can be told apart from a new one.
    ASSERT_EQ(vorlane_scan_fixed(handle, 3), 4u);
    const std::uint8_t data[] = {'a', '\n'};
    for (const BadDialect& c : bad_dialects()) {
        SCOPED_TRACE(c.name);
        // The same bad dialect goes to the handle, the path planner and the buffer scan, and each
        // must report the same text while leaving its outputs as they were.
        EXPECT_FAILS_KEEPING_PLAN(handle, vorlane_partition_csv_dialect(handle, 2, &c.dialect), c.message);
        const Planned p = plan(path, 2, c.dialect, 0, 4);
        EXPECT_EQ(p.status, -1);
        EXPECT_EQ(error_text(), c.message);
        // The planner writes no count when a check fails.
        EXPECT_EQ(p.count, kSentinel);
        std::uint64_t first = kSentinel;
        // The last-end pointer is null here; the first-end output must keep kSentinel.
        EXPECT_EQ(vorlane_csv_dialect_record_ends(data, 2, &c.dialect, &first, nullptr), -1);
        EXPECT_EQ(error_text(), c.message);
        EXPECT_EQ(first, kSentinel);
    }
    // The order around the dialect's checks.
    EXPECT_FAILS_KEEPING_PLAN(handle, vorlane_partition_csv_dialect(handle, 2, nullptr), "dialect is null");
    const CsvDialect good = default_dialect();
    const CsvDialect bad = bad_dialects()[0].dialect;
    // A null handle is reported ahead of the null dialect and the zero count, and this entry point
    // signals failure by returning 0.
    EXPECT_EQ(vorlane_partition_csv_dialect(nullptr, 0, nullptr), 0u);
    EXPECT_EQ(error_text(), "handle is null");
    // With both the dialect and the count bad, the dialect message wins, so the dialect is checked
    // before requested_partitions.
    EXPECT_FAILS_KEEPING_PLAN(handle, vorlane_partition_csv_dialect(handle, 0, &bad), bad_dialects()[0].message);
    // With a good dialect the same count of 0 now fails on its own rule.
    EXPECT_FAILS_KEEPING_PLAN(handle, vorlane_partition_csv_dialect(handle, 0, &good),
                              "requested_partitions must be > 0");
    std::uint64_t count = kSentinel;
    // Each call below fixes one argument more than the one before while mode 9 stays invalid, so
    // each message shows the next check in order: path, dialect, out_count, out_ranges against
    // capacity, requested_partitions, source_mode, then the window.
    EXPECT_EQ(vorlane_plan_csv_dialect_ranges(nullptr, 0, nullptr, 9, 0, nullptr, 1, nullptr), -1);
    EXPECT_EQ(error_text(), "path is null");
    EXPECT_EQ(vorlane_plan_csv_dialect_ranges(path.c_str(), 0, nullptr, 9, 0, nullptr, 1, nullptr), -1);
    EXPECT_EQ(error_text(), "dialect is null");
    EXPECT_EQ(vorlane_plan_csv_dialect_ranges(path.c_str(), 0, &good, 9, 0, nullptr, 1, nullptr), -1);
    EXPECT_EQ(error_text(), "out_count is null");
    EXPECT_EQ(vorlane_plan_csv_dialect_ranges(path.c_str(), 0, &good, 9, 0, nullptr, 1, &count), -1);
    EXPECT_EQ(error_text(), "out_ranges is null with non-zero capacity");
    EXPECT_EQ(vorlane_plan_csv_dialect_ranges(path.c_str(), 0, &good, 9, 0, nullptr, 0, &count), -1);
    EXPECT_EQ(error_text(), "requested_partitions must be > 0");
    EXPECT_EQ(vorlane_plan_csv_dialect_ranges(path.c_str(), 2, &good, 9, 0, nullptr, 0, &count), -1);
    EXPECT_EQ(error_text(), "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)");
    // The window check is the only one here whose text carries the planning prefix.
    EXPECT_EQ(vorlane_plan_csv_dialect_ranges(path.c_str(), 2, &good, 1, 4096, nullptr, 0, &count), -1);
    EXPECT_EQ(error_text(), "range planning failed: window_bytes must be at least 64 KiB");
    // None of the failed planner calls that received &count wrote it.
    EXPECT_EQ(count, kSentinel);
    // Data is null with length 1 and the dialect is null too; the data message shows the buffer is
    // checked before the dialect.
    EXPECT_EQ(vorlane_csv_dialect_record_ends(nullptr, 1, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(error_text(), "data is null with non-zero len");
    vorlane_free(handle);
}

// A caller built against a later header passes a larger record: the fields
// this library knows are read, the rest ignored.
TEST(CsvDialectEntry, LargerRecordsFromLaterCallersAreAccepted) {
    TempDir dir;
    // Semicolon-delimited with single quotes: the LF at offset 4 lies inside 'b\nc', so records
    // end at 10 and 12.
    const std::string path = dir.write("a.csv", "a;'b\nc';d\ne\n");
    // A CsvDialect followed by one extra field, standing for a record from a later header; its
    // size field holds sizeof(Later), larger than sizeof(CsvDialect).
    struct Later {
        CsvDialect first;
        std::int64_t added_later;
    } later{{sizeof(Later), ';', '\'', -1, -1, -1, 1}, 77};
    MappedFile* handle = vorlane_open(path.c_str());
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(vorlane_partition_csv_dialect(handle, 2, &later.first), 2u) << error_text();
    // Two partitions of 12 bytes put the cut target at 6; the first record end at or after it is
    // 10, since the LF at 4 is quoted, giving [0,10) and [10,12).
    EXPECT_EQ(plan_of(handle), (Spans{{0, 10}, {10, 12}}));
    vorlane_free(handle);
}

TEST(CsvDialectEntry, OpenFailuresCarryTheSystemError) {
    TempDir dir;
    const std::string missing = dir.file("missing.csv");
    const CsvDialect d = default_dialect();
    for (int32_t mode : {0, 1, 2}) {
        const Planned p = plan(missing, 2, d, mode, 4);
        EXPECT_EQ(p.status, -1);
        // Each mode reports ENOENT through vorlane_last_errno, the mapped mode 0 included.
        EXPECT_EQ(vorlane_last_errno(), ENOENT) << "mode " << mode;
        // rfind from position 0 returns 0 only when the text starts with the prefix, so this is a
        // starts-with check.
        EXPECT_EQ(error_text().rfind("range planning failed: ", 0), 0u);
        EXPECT_EQ(p.count, kSentinel);
    }
}

// The handle and all three modes against the reader's model, on files that
// cross the 1 MiB read window and the mapped views, with every dialect
// feature in play; the two-call protocol on the way.
TEST(CsvDialectEntry, HandleAndModesAgreeWithTheReaderModelOnRandomFiles) {
    TempDir dir;
    std::mt19937_64 rng(77);
    // Between them the three dialects use each feature: the default, one adding a backslash escape
    // and '#' comments, and one with tab delimiters, LF as the only line end and doubled quotes
    // off.
    CsvDialect dialects[3] = {default_dialect(), default_dialect(), default_dialect()};
    dialects[1].escape = '\\';
    dialects[1].comment = '#';
    dialects[2].delimiter = '\t';
    dialects[2].line_end = '\n';
    dialects[2].doublequote = 0;
    // Each special byte of any of the three dialects, plus 'a' as plain text; bytes special in one
    // dialect are ordinary in the others.
    const char alphabet[] = {'"', '\n', '\r', ',', '\t', '\\', '#', 'a'};
    for (int round = 0; round < 6; ++round) {
        // round % 3 gives each dialect two rounds, one dense and one sparse.
        const CsvDialect& d = dialects[round % 3];
        // 200,000 to 2,199,999 bytes, so most files cross the 1 MiB read window.
        const std::uint64_t length = 200000 + rng() % 2000000;
        std::string data(length, 'x');
        // Rounds 0 to 2 replace about one byte in 20, making short records; rounds 3 to 5 one in
        // 3000, leaving long runs of plain 'x'.
        const std::uint64_t every = round < 3 ? 20 : 3000;
        for (char& b : data)
            if (rng() % every == 0) b = alphabet[rng() % sizeof alphabet];
        const std::string path = dir.write("r" + std::to_string(round) + ".csv", data);
        MappedFile* handle = vorlane_open(path.c_str());
        ASSERT_NE(handle, nullptr);
        // 2, 64 and a random count from 1 to 5000, drawn anew per round.
        for (std::uint64_t n : {std::uint64_t{2}, std::uint64_t{64}, 1 + rng() % 5000}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", n " + std::to_string(n));
            // The reader model is the reference for the handle and for each mode.
            const Spans want = spans_of(vorlane::test::naive_csv_reader(data, n, syntax_of(d)));
            ASSERT_EQ(vorlane_partition_csv_dialect(handle, n, &d), want.size()) << error_text();
            EXPECT_EQ(plan_of(handle), want);
            for (int32_t mode : {0, 1, 2}) {
                // Capacity 1: whenever the plan has more than one range the call must return -2,
                // report the needed count and write nothing, not even the first slot.
                const Planned small = plan(path, n, d, mode, 1);
                // A one-range plan fits in capacity 1, so the probe checks apply only above that.
                if (want.size() > 1) {
                    EXPECT_EQ(small.status, -2);
                    EXPECT_EQ(small.count, want.size());
                    EXPECT_EQ(small.array[0].start, kSentinel);
                }
                // Exact capacity, with a window drawn between 65536 and 165535 bytes so mode 1
                // runs with varying window sizes.
                const Planned p = plan(path, n, d, mode, want.size(), 65536 + rng() % 100000);
                EXPECT_EQ(p.status, 0) << "mode " << mode << ": " << error_text();
                EXPECT_EQ(p.written(), want) << "mode " << mode;
            }
        }
        vorlane_free(handle);
    }
}

TEST(CsvDialectEntry, RecordEndsOfABuffer) {
    // '#' comments on, line_end left at the default, under which LF, CRLF and a lone CR each end a
    // record, as these cases show.
    CsvDialect d = default_dialect();
    d.comment = '#';
    struct Case {
        std::string data;
        // Offsets just past a record's terminator; 0 means no record ended.
        std::uint64_t first, last;
    };
    // Worked: in "h1,h2\r\n1,2\r\n3" the LFs at 6 and 11 give 7 and 12 and the trailing 3 is a cut
    // record; after the byte order mark the quote at 3 opens a field hiding the LF at 5, so the
    // first end is the LF at 10; the '#' line ends at its LF at 12 despite its quote; in 5'10" the
    // quote is mid-field and literal.
    const Case cases[] = {
        {"", 0, 0},
        {"h1,h2\r\n1,2\r\n3", 7, 12},
        {"\xEF\xBB\xBF\"a\nb\",c\nd\n", 11, 13},
        {"# a \"comment\nx,y\n", 13, 17},
        {"5'10\",x\ny\r", 8, 8},  // the trailing CR may be the start of a CRLF
        {"a\rb\rc", 2, 4},
        {"\"open\n", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        std::uint64_t first = kSentinel, last = kSentinel;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.data.data());
        ASSERT_EQ(vorlane_csv_dialect_record_ends(bytes, c.data.size(), &d, &first, &last), 0) << error_text();
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
        last = kSentinel;
        // The last-end pointer may be null; the first end must come out the same.
        ASSERT_EQ(vorlane_csv_dialect_record_ends(bytes, c.data.size(), &d, &first, nullptr), 0);
        EXPECT_EQ(first, c.first);
    }
}

}  // namespace

namespace {

// The end a stream's block cut at `from` must get: the reader model's first
// record end at or after it, except a CR as the last byte, which a LF still
// to come would join.
std::uint64_t expected_end_from(const std::string& data, std::uint64_t from, const CsvDialect& d) {
    // The model yields the index of each record's last byte, so e + 1 is the end offset the entry
    // point reports.
    for (const std::uint64_t e : vorlane::test::naive_csv_record_ends(data, syntax_of(d))) {
        if (e < from) continue;
        // Only with no fixed line end: a CR as the data's last byte might pair with an LF in the
        // next block, so no end is reported yet and 0 is expected.
        if (e + 1 == data.size() && d.line_end < 0 && data[e] == '\r') return 0;
        return e + 1;
    }
    // 0 also when no record ends at or after `from`, which covers each `from` at or past the
    // data's end.
    return 0;
}

TEST(CsvDialectEntry, RecordEndFromAgreesWithTheReaderModel) {
    // Long runs of plain bytes let the quote count take whole vectors, and
    // the rare escapes, comments and stray quotes force the reader's steps,
    // so both paths meet the `from` offsets drawn here.
    std::mt19937_64 rng(23);
    // The quote appears twice to double its share, keeping quoted fields frequent.
    const char alphabet[] = {'"', '"', ',', '\n', '\r', '\\', '#', 'x'};
    // The low three bits of round switch escape, comments and doubled quotes, so the 40 rounds
    // cover each of the eight combinations five times.
    for (int round = 0; round < 40; ++round) {
        CsvDialect d = default_dialect();
        if (round % 2 == 1) d.escape = '\\';
        if (round % 4 >= 2) d.comment = '#';
        if (round % 8 >= 4) d.doublequote = 0;
        std::string data(1000 + rng() % 20000, 'x');
        // Rounds 0 to 19 replace about one byte in 7, rounds 20 to 39 one in 400.
        const std::uint64_t every = round < 20 ? 7 : 400;
        for (char& b : data)
            if (rng() % every == 0) b = alphabet[rng() % sizeof alphabet];
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
        for (int k = 0; k < 20; ++k) {
            // from runs from 0 to size + 1, so offsets at and past the end are tried; there no end
            // can follow and 0 is expected.
            const std::uint64_t from = rng() % (data.size() + 2);
            SCOPED_TRACE("round " + std::to_string(round) + ", from " + std::to_string(from));
            std::uint64_t end = kSentinel;
            // The 1 treats offset 0 as the stream's start, as the byte-order-mark test below
            // shows.
            ASSERT_EQ(vorlane_csv_dialect_record_end_from(bytes, data.size(), &d, from, 1, &end), 0)
                << error_text();
            EXPECT_EQ(end, expected_end_from(data, from, d));
        }
    }
}

TEST(CsvDialectEntry, RecordEndFromTakesAByteOrderMarkOnlyAtTheStreamStart) {
    const CsvDialect d = default_dialect();
    // The quote after the mark opens a field at the stream's start; further
    // on the mark is three ordinary bytes, and the quote after them too.
    const std::string data = "\xEF\xBB\xBF\"a\nb\",c\nd\n";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    std::uint64_t end = kSentinel;
    // At the stream start the mark is skipped, the quote at 3 opens a field that holds the LF at
    // 5, and the first end is the LF at 10, giving 11.
    ASSERT_EQ(vorlane_csv_dialect_record_end_from(bytes, data.size(), &d, 0, 1, &end), 0);
    EXPECT_EQ(end, 11u);
    // With 0 the quote at 3 follows three ordinary bytes, so it is literal and the LF at 5 ends
    // the record at 6.
    ASSERT_EQ(vorlane_csv_dialect_record_end_from(bytes, data.size(), &d, 0, 0, &end), 0);
    EXPECT_EQ(end, 6u);
    // A CR at the end waits for the byte after it; an unclosed quote finds none.
    const std::string cr = "a,b\r";
    ASSERT_EQ(vorlane_csv_dialect_record_end_from(reinterpret_cast<const std::uint8_t*>(cr.data()), cr.size(),
                                                  &d, 0, 1, &end),
              0);
    // The CR at 3 is the last byte, so 0: an LF may still follow.
    EXPECT_EQ(end, 0u);
    const std::string open = "\"a\nb\n";
    ASSERT_EQ(vorlane_csv_dialect_record_end_from(reinterpret_cast<const std::uint8_t*>(open.data()),
                                                  open.size(), &d, 0, 1, &end),
              0);
    // The quote opens a field that never closes, so both LFs are inside it and 0 comes back.
    EXPECT_EQ(end, 0u);
}

TEST(CsvDialectEntry, RecordEndFromChecksItsArguments) {
    const CsvDialect d = default_dialect();
    CsvDialect bad = d;
    // The quote now equals the delimiter ','.
    bad.quote = ',';
    const std::uint8_t data[] = {'a', '\n'};
    std::uint64_t end = kSentinel;
    EXPECT_EQ(vorlane_csv_dialect_record_end_from(nullptr, 1, &d, 0, 1, &end), -1);
    EXPECT_STREQ(vorlane_last_error(), "data is null with non-zero len");
    EXPECT_EQ(vorlane_csv_dialect_record_end_from(data, 2, &bad, 0, 1, &end), -1);
    EXPECT_STREQ(vorlane_last_error(), "dialect bytes must differ from each other");
    EXPECT_EQ(vorlane_csv_dialect_record_end_from(data, 2, &d, 0, 1, nullptr), -1);
    EXPECT_STREQ(vorlane_last_error(), "out_end is null");
    // The three failed calls left end untouched.
    EXPECT_EQ(end, kSentinel);
    ASSERT_EQ(vorlane_csv_dialect_record_end_from(data, 2, &d, 0, 1, &end), 0);
    // A success clears the last error to null.
    EXPECT_EQ(vorlane_last_error(), nullptr);
    // "a\n" ends its only record at 2.
    EXPECT_EQ(end, 2u);
}

TEST(CsvDialectEntry, HeaderRowPassesOverBlankLinesAndChecksItsArguments) {
    const CsvDialect d = default_dialect();
    CsvDialect bad = d;
    bad.quote = ',';
    // A spaces-only line, a '#' comment line, then the header "id,v\n" at offsets 6 to 11 and one
    // data row.
    const std::string data = "  \n#c\nid,v\n1,a\n";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    CsvDialect commented = d;
    commented.comment = '#';
    std::uint64_t start = kSentinel, end = kSentinel;
    // With '#' as comment and VORLANE_HEADER_FILE_START, the blank and comment lines are passed
    // over and the header is [6, 11).
    ASSERT_EQ(vorlane_csv_header_row(bytes, data.size(), &commented, 0, VORLANE_HEADER_FILE_START, &start, &end), 0);
    EXPECT_EQ(vorlane_last_error(), nullptr);
    EXPECT_EQ(data.substr(start, end - start), "id,v\n");
    ASSERT_EQ(vorlane_csv_header_row(bytes, 3, &d, 0, 0, &start, &end), 0);
    EXPECT_EQ(end, 0u);  // only a blank line so far: read more
    // The checks run in the order data, dialect, flags, out_start, out_end, each call below fixing
    // the fault of the one before.
    EXPECT_EQ(vorlane_csv_header_row(nullptr, 1, &d, 0, 0, &start, &end), -1);
    EXPECT_STREQ(vorlane_last_error(), "data is null with non-zero len");
    EXPECT_EQ(vorlane_csv_header_row(bytes, 2, &bad, 0, 0, &start, &end), -1);
    EXPECT_STREQ(vorlane_last_error(), "dialect bytes must differ from each other");
    // 8 lies outside the VORLANE_HEADER_* bits.
    EXPECT_EQ(vorlane_csv_header_row(bytes, 2, &d, 0, 8, &start, &end), -1);
    EXPECT_STREQ(vorlane_last_error(), "flags has bits other than VORLANE_HEADER_*");
    EXPECT_EQ(vorlane_csv_header_row(bytes, 2, &d, 0, 0, nullptr, &end), -1);
    EXPECT_STREQ(vorlane_last_error(), "out_start is null");
    EXPECT_EQ(vorlane_csv_header_row(bytes, 2, &d, 0, 0, &start, nullptr), -1);
    EXPECT_STREQ(vorlane_last_error(), "out_end is null");
}

}  // namespace
