// CSV reader target: partitions cut where a CSV reader ends records must
// equal the plain model of the reader (tests/support/naive_csv.h), for a
// dialect the input picks, whether the walk runs over the whole span, is
// fed in pieces of random sizes, or reads a byte source in windows through
// reads cut to random lengths. The record ends of the whole buffer must be
// the model's first and last, and the end a stream's block gets when cut
// at an offset the seed picks the model's first at or after it. Without
// quote, escape and comment bytes (and no CR where the line ends are the
// default ones) the partitions must equal line partitioning at the line-end
// byte. A failing read must end the call
// with its error.
//
// With flag bit 6 the same bytes are also planned through the three real
// byte sources over an in-memory file (a sliding view of a random size
// from 64 KiB up in mode 1).
//
// Input layout: flags, partition count (2 bytes), one selector byte each for
// the delimiter, quote, escape, comment and line end, the byte-order-mark
// selector, read-size limit (2 bytes), read window (4 bytes), seed (4
// bytes), fault read number, then the data. Flag bits: 1, the count taken
// whole (else modulo 33); 2, reads of up to 65,536 bytes (else 64); 3, a
// read that fails; 4, double-quoting off. A dialect whose bytes collide
// is refused by the library's own check, and the input is dropped. With
// flag bit 0 every data byte b stands for one byte of the alphabet {quote,
// delimiter, escape, comment, LF, CR, line end, a} (b % 8; a byte the
// dialect lacks stands for an ordinary one), except that b >= 250 stands
// for (b - 249) * 512 bytes of 'a', so short inputs can make long fields;
// otherwise the data is taken as it is.
#include "reference.h"
#include "short_reads.h"

#include "ffi/validate.h"
#include "scanner/csv_reader_walk.h"
#include "scanner/partition_records.h"
#include "source/fake_source.h"
#include "source/mmap_source.h"
#include "source/partition_csv_source.h"
#include "source/pread_source.h"
#include "source/windowed_source.h"
#include "support/naive_csv.h"

#include <vorlane.h>

#include <algorithm>
#include <initializer_list>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

using namespace vorlane;
using namespace vorlane::fuzz;

namespace {

constexpr std::size_t kMaxData = 256 * 1024;

// Bytes a dialect field may take beyond the usual ones: controls (CR and LF,
// which the library refuses inside records, among them), the other fields'
// usual bytes (so they collide), and the byte-order mark's bytes.
constexpr std::uint8_t kAnyByte[32] = {0x00, '\t', '\n', '\r', 0x1F, ' ',  '"',  '\'', ',',  ';',  '|',
                                       '#',  '\\', '/',  'a',  '0',  0x7F, 0x80, 0xA0, 0xBB, 0xBF, 0xEF,
                                       0xFE, 0xFF, '\n', '\r', '"',  ',',  '#',  '\\', 0xEF, 0xBB};

// The byte a selector picks: one of kAnyByte for the top eighth of its
// values, else one of the usual choices (-1: none), the likelier ones listed
// more than once.
int pick(std::uint8_t selector, std::initializer_list<int> usual) {
    if (selector >= 224) return kAnyByte[selector - 224];
    return usual.begin()[selector * usual.size() / 224];
}

std::optional<CsvSyntax> pick_dialect(InputReader& in, bool doublequote) {
    const std::uint8_t sel[5] = {in.byte(), in.byte(), in.byte(), in.byte(), in.byte()};
    ::CsvDialect d = VORLANE_CSV_DIALECT_DEFAULT;
    d.delimiter = pick(sel[0], {',', ',', ';', '\t', '|'});
    d.quote = pick(sel[1], {'"', '"', '"', '\'', -1});
    d.escape = pick(sel[2], {-1, -1, '\\', '/'});
    d.comment = pick(sel[3], {-1, -1, '#', '%'});
    d.line_end = pick(sel[4], {-1, -1, -1, '\n', '\r', ';'});
    d.doublequote = doublequote ? 1 : 0;
    CsvSyntax syntax;
    if (check_dialect(&d, syntax) != nullptr) return std::nullopt;
    return syntax;
}

std::string decode(const std::vector<std::uint8_t>& raw, bool alphabet, const CsvSyntax& s) {
    if (!alphabet) return std::string(raw.begin(), raw.end()).substr(0, kMaxData);
    const auto or_plain = [](int byte, char plain) { return byte >= 0 ? static_cast<char>(byte) : plain; };
    const char letters[] = {or_plain(s.quote, 'q'),
                            static_cast<char>(s.delimiter),
                            or_plain(s.escape, 'e'),
                            or_plain(s.comment, 'c'),
                            '\n',
                            '\r',
                            or_plain(s.line_end, ';'),
                            'a'};
    std::string data;
    for (std::size_t i = 0; i < raw.size() && data.size() < kMaxData; ++i) {
        if (raw[i] >= 250)
            data.append(static_cast<std::size_t>(raw[i] - 249) * 512, 'a');
        else
            data += letters[raw[i] % 8];
    }
    if (data.size() > kMaxData) data.resize(kMaxData);
    return data;
}

// What goes before the data: nothing, a byte-order mark, a start that only
// looks like one (its bytes are the first field's), or two marks (the
// second is data). A target close to the start then meets the bytes a mark
// leaves to the reader.
std::string bom_prefix(std::uint8_t selector) {
    switch (selector % 8) {
        case 1:
        case 2: return "\xEF\xBB\xBF";
        case 3: return "\xEF\xBB";
        case 4: return "\xEF";
        case 5: return "\xEF\xBB\xBF\xEF\xBB\xBF";
        default: return "";
    }
}

RangeList walk_in_pieces(Bytes data, std::uint64_t n, const CsvSyntax& syntax, Rng& rng,
                         std::uint64_t limit) {
    CsvReaderWalk walk(data.size(), n, syntax);
    while (!walk.done() && walk.position() < data.size()) {
        const std::uint64_t at = walk.position();
        const std::uint64_t size = std::min<std::uint64_t>(rng.between(1, limit), data.size() - at);
        walk.feed(data.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(size)));
    }
    return walk.finish();
}

// One past the model's first record end at or after `from`, as a stream's
// block end is found: 0 for none, and a CR that ends the buffer is none yet.
// Nor are the bytes of a stream that has so far given only the start of a
// byte-order mark: they are a mark, or data, once the next byte is known.
std::uint64_t model_end_from(const std::string& data, const CsvSyntax& syntax, std::uint64_t from) {
    if (!data.empty() && data.size() < 3 && std::string("\xEF\xBB\xBF").compare(0, data.size(), data) == 0)
        return 0;
    for (const std::uint64_t e : test::naive_csv_record_ends(data, syntax)) {
        if (e < from) continue;
        if (syntax.line_end < 0 && e + 1 == data.size() && data.back() == '\r') return 0;
        return e + 1;
    }
    return 0;
}

// The model's first and last record end as the buffer call reports them:
// one past each, 0 for none. A CR that ends the buffer is not yet a record
// end there (a LF after it would belong to it).
CsvRecordEnds model_record_ends(const std::string& data, const CsvSyntax& syntax) {
    std::vector<std::uint64_t> ends = test::naive_csv_record_ends(data, syntax);
    if (syntax.line_end < 0 && !ends.empty() && ends.back() + 1 == data.size() && data.back() == '\r')
        ends.pop_back();
    CsvRecordEnds out;
    if (!ends.empty()) {
        out.first = ends.front() + 1;
        out.last = ends.back() + 1;
    }
    return out;
}

// Nothing in the data that a reader treats otherwise than line splitting.
bool only_lines(const std::string& data, const CsvSyntax& s) {
    for (const int b : {s.quote, s.escape, s.comment})
        if (b >= 0 && data.find(static_cast<char>(b)) != std::string::npos) return false;
    if (s.line_end < 0 && data.find('\r') != std::string::npos) return false;
    // A mark at the start is skipped, so a line-end byte inside it is none.
    return data.empty() || static_cast<unsigned char>(data[0]) != 0xEF;
}

template <class Opened>
void require_same_plan(Opened opened, std::uint64_t n, const CsvSyntax& syntax, std::uint64_t window,
                       const RangeList& expected, const char* what) {
    const auto* source = std::get_if<0>(&opened);
    require(source != nullptr, "a real byte source failed to open");
    const PlanResult result = partition_csv_reader_source(**source, n, syntax, window);
    const auto* ranges = std::get_if<RangeList>(&result);
    require(ranges != nullptr, "a real byte source failed while planning");
    if (*ranges != expected) mismatch(what);
}

void check_real_sources(const std::string& data, std::uint64_t n, const CsvSyntax& syntax,
                        std::uint64_t window, std::uint64_t view_bytes, const RangeList& expected) {
    static const int fd = ::memfd_create("vorlane-fuzz-csv-reader", MFD_CLOEXEC);
    require(fd >= 0, "memfd_create failed");
    require(::ftruncate(fd, 0) == 0 &&
                ::pwrite(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size()),
            "cannot write the in-memory file");
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    require_same_plan(MmapSource::open(path), n, syntax, window, expected, "whole-mapping source differs");
    require_same_plan(WindowedSource::open(path, view_bytes), n, syntax, window, expected,
                      "windowed source differs");
    require_same_plan(PreadSource::open(path), n, syntax, window, expected, "positional-read source differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    InputReader in(input, size);
    const std::uint8_t flags = in.byte();
    const std::uint16_t raw_n = in.u16();
    const std::optional<CsvSyntax> dialect = pick_dialect(in, (flags & 16) == 0);
    const std::uint8_t bom = in.byte();
    const std::uint16_t raw_limit = in.u16();
    const std::uint32_t raw_window = in.u32();
    const std::uint32_t seed = in.u32();
    const std::uint8_t fault_at = in.byte();
    if (!dialect) return 0;  // refused by the library, nothing to plan
    const CsvSyntax& syntax = *dialect;
    const std::string data = bom_prefix(bom) + decode(in.rest(), (flags & 1) != 0, syntax);
    const Bytes bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());

    const std::uint64_t n = (flags & 2) ? raw_n : raw_n % 33;
    // Short reads and pieces, but at most about 2,048 of them per input: the
    // fake source logs every read, and a long input cut into single bytes
    // would spend the campaign on that log.
    const std::uint64_t asked = (flags & 4) ? std::uint64_t{raw_limit} + 1 : raw_limit % 64 + 1;
    const std::uint64_t limit = std::max<std::uint64_t>(asked, data.size() / 2048 + 1);
    const std::uint64_t window = std::max<std::uint64_t>(1 + raw_window % (data.size() + 4096), limit);

    const RangeList expected = test::naive_csv_reader(data, n, syntax);
    require(partition_csv_reader(bytes, n, syntax) == expected, "span walk differs from the model");
    Rng rng(seed);
    require(walk_in_pieces(bytes, n, syntax, rng, limit) == expected, "walk fed in pieces differs");
    if (only_lines(data, syntax)) {
        const std::uint8_t line_end =
            syntax.line_end >= 0 ? static_cast<std::uint8_t>(syntax.line_end) : '\n';
        require(expected == partition_records_by_byte(bytes, n, line_end), "plain lines differ from lines");
    }
    const CsvRecordEnds want = model_record_ends(data, syntax);
    const CsvRecordEnds both = csv_reader_record_ends(bytes, syntax, true);
    require(both.first == want.first && both.last == want.last, "record ends of the buffer differ");
    const CsvRecordEnds first = csv_reader_record_ends(bytes, syntax, false);
    require(first.first == want.first && first.last == 0, "first record end of the buffer differs");
    const std::uint64_t from = seed % (data.size() + 2);
    require(csv_reader_record_end_from(bytes, from, syntax, true) == model_end_from(data, syntax, from),
            "a stream's block end differs");

    test::FakeSource fake(data);
    const bool failing = (flags & 8) != 0;
    if (failing) {
        fake.fail_at = fault_at % 16 + 1;
        fake.fail_with = SourceError::os(EIO);
    }
    const ShortReads source(fake, limit, seed);
    const PlanResult result = partition_csv_reader_source(source, n, syntax, window);
    if (failing && fake.log().size() >= fake.fail_at) {
        const auto* error = std::get_if<SourceError>(&result);
        require(error != nullptr && *error == fake.fail_with,
                "a failed read did not end the call with its error");
        return 0;
    }
    const auto* ranges = std::get_if<RangeList>(&result);
    require(ranges != nullptr, "source walk failed without a failing read");
    require(*ranges == expected, "source walk differs from the model");
    if (flags & 64)
        check_real_sources(data, n, syntax, window, 65536 + raw_window % (2 * data.size() + 1), expected);
    return 0;
}
