// CSV target: the quote-aware partitions must equal the definition written
// out byte by byte, whether the walk runs over the whole span, is fed in
// pieces of random sizes, or reads a byte source in windows through reads
// cut to random lengths; without quote bytes they must equal line
// partitioning. A failing read must end the call with its error.
//
// With flag bit 6 the same bytes are also planned through the three real
// byte sources over an in-memory file (a sliding view of a random size
// from 64 KiB up in mode 1).
//
// Input layout: flags, partition count (2 bytes), quote selector, read-size
// limit (2 bytes), read window (4 bytes), seed (4 bytes), fault read number,
// then the data. With flag bit 0 every data byte b stands for one byte of
// the alphabet {quote, line feed, comma, a, CR} (b % 5), except that b >= 250
// stands for (b - 249) * 512 bytes of 'a', so short inputs can make long
// fields; otherwise the data is taken as it is.
#include "reference.h"
#include "short_reads.h"

#include "scanner/partition_csv.h"
#include "scanner/partition_records.h"
#include "source/fake_source.h"
#include "source/mmap_source.h"
#include "source/partition_csv_source.h"
#include "source/pread_source.h"
#include "source/windowed_source.h"
#include "support/naive_csv.h"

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

std::string decode(const std::vector<std::uint8_t>& raw, bool alphabet, char quote) {
    if (!alphabet) return std::string(raw.begin(), raw.end()).substr(0, kMaxData);
    const char letters[] = {quote, '\n', ',', 'a', '\r'};
    std::string data;
    for (std::size_t i = 0; i < raw.size() && data.size() < kMaxData; ++i) {
        if (raw[i] >= 250) data.append(static_cast<std::size_t>(raw[i] - 249) * 512, 'a');
        else data += letters[raw[i] % 5];
    }
    if (data.size() > kMaxData) data.resize(kMaxData);
    return data;
}

RangeList walk_in_pieces(Bytes data, std::uint64_t n, std::uint8_t quote, Rng& rng, std::uint64_t limit) {
    CsvPartitionWalk walk(data.size(), n, quote);
    while (!walk.done() && walk.position() < data.size()) {
        const std::uint64_t at = walk.position();
        const std::uint64_t size = std::min<std::uint64_t>(rng.between(1, limit), data.size() - at);
        walk.feed(data.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(size)));
    }
    return walk.finish();
}

template <class Opened>
void require_same_plan(Opened opened, std::uint64_t n, std::uint8_t quote, std::uint64_t window,
                       const RangeList& expected, const char* what) {
    const auto* source = std::get_if<0>(&opened);
    require(source != nullptr, "a real byte source failed to open");
    const PlanResult result = partition_csv_source(**source, n, quote, window);
    const auto* ranges = std::get_if<RangeList>(&result);
    require(ranges != nullptr, "a real byte source failed while planning");
    if (*ranges != expected) mismatch(what);
}

void check_real_sources(const std::string& data, std::uint64_t n, std::uint8_t quote, std::uint64_t window,
                        std::uint64_t view_bytes, const RangeList& expected) {
    static const int fd = ::memfd_create("vorlane-fuzz-csv", MFD_CLOEXEC);
    require(fd >= 0, "memfd_create failed");
    require(::ftruncate(fd, 0) == 0 &&
                ::pwrite(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size()),
            "cannot write the in-memory file");
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    require_same_plan(MmapSource::open(path), n, quote, window, expected, "whole-mapping source differs");
    require_same_plan(WindowedSource::open(path, view_bytes), n, quote, window, expected,
                      "windowed source differs");
    require_same_plan(PreadSource::open(path), n, quote, window, expected, "positional-read source differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    InputReader in(input, size);
    const std::uint8_t flags = in.byte();
    const std::uint16_t raw_n = in.u16();
    const std::uint8_t selector = in.byte();
    const std::uint16_t raw_limit = in.u16();
    const std::uint32_t raw_window = in.u32();
    const std::uint32_t seed = in.u32();
    const std::uint8_t fault_at = in.byte();
    // Mostly '"', sometimes another byte (the line feed included).
    const std::uint8_t quote = selector < 192 ? '"' : selector < 224 ? '\'' : static_cast<std::uint8_t>(selector - 224 + 8);
    const std::string data = decode(in.rest(), (flags & 1) != 0, static_cast<char>(quote));
    const Bytes bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());

    const std::uint64_t n = (flags & 2) ? raw_n : raw_n % 33;
    const std::uint64_t limit = (flags & 4) ? std::uint64_t{raw_limit} + 1 : raw_limit % 64 + 1;
    const std::uint64_t window = 1 + raw_window % (data.size() + 4096);

    const RangeList expected = test::naive_csv(data, n, static_cast<char>(quote));
    require(partition_csv(bytes, n, quote) == expected, "span walk differs from the definition");
    Rng rng(seed);
    require(walk_in_pieces(bytes, n, quote, rng, limit) == expected, "walk fed in pieces differs");
    if (data.find(static_cast<char>(quote)) == std::string::npos)
        require(expected == partition_records_by_byte(bytes, n, '\n'), "quote-free data differs from lines");

    test::FakeSource fake(data);
    const bool failing = (flags & 8) != 0;
    if (failing) {
        fake.fail_at = fault_at % 16 + 1;
        fake.fail_with = SourceError::os(EIO);
    }
    const ShortReads source(fake, limit, seed);
    const PlanResult result = partition_csv_source(source, n, quote, window);
    if (failing && fake.log().size() >= fake.fail_at) {
        const auto* error = std::get_if<SourceError>(&result);
        require(error != nullptr && *error == fake.fail_with, "a failed read did not end the call with its error");
        return 0;
    }
    const auto* ranges = std::get_if<RangeList>(&result);
    require(ranges != nullptr, "source walk failed without a failing read");
    require(*ranges == expected, "source walk differs from the definition");
    if (flags & 64) check_real_sources(data, n, quote, window, 65536 + raw_window % (2 * data.size() + 1), expected);
    return 0;
}
