// Streaming target: the planner that reads a source in windows must give
// exactly what the in-memory partitioner gives over the same bytes, whatever
// the read sizes and the largest window (down to the pattern length).
//
// The source is the tests' FakeSource behind a wrapper that cuts every read
// to a random length (1 byte up), so windows are filled by many short reads.
// Optionally the source fails one read, returns 0 from one read, or reports
// a length other than the bytes it holds (a file cut short or grown after it
// was opened); the planner must then return that error, or a plan that
// still has the right shape.
//
// With flag bit 6 (and no fault) the same bytes are also planned through
// the three real byte sources (whole mapping, sliding window of a random
// size from 64 KiB up, positional reads) over an in-memory file: all must
// give the in-memory result.
//
// Input layout: flags, pattern length, pattern bytes, partition count
// (2 bytes), largest window (4 bytes), read-size limit (2 bytes), seed
// (4 bytes), fault read number (2 bytes), length change (2 bytes), filler
// byte, then the data. In the data, the byte 0xFE followed by k stands for
// (k + 1) * 512 filler bytes, so a short input can make records long enough
// for the window to double several times.
#include "reference.h"
#include "short_reads.h"

#include "scanner/partition_records.h"
#include "source/fake_source.h"
#include "source/mmap_source.h"
#include "source/partition_source.h"
#include "source/pread_source.h"
#include "source/windowed_source.h"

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
constexpr std::size_t kManyReadsBytes = 16 * 1024;
constexpr std::uint64_t kReadBudget = 50000;

std::string expand(const std::vector<std::uint8_t>& raw, std::uint8_t filler) {
    std::string data;
    for (std::size_t i = 0; i < raw.size() && data.size() < kMaxData; ++i) {
        if (raw[i] == 0xFE && i + 1 < raw.size()) {
            data.append((static_cast<std::size_t>(raw[++i]) + 1) * 512, static_cast<char>(filler));
        } else {
            data += static_cast<char>(raw[i]);
        }
    }
    if (data.size() > kMaxData) data.resize(kMaxData);
    return data;
}

template <class Opened>
void require_same_plan(Opened opened, std::uint64_t n, Bytes pattern, std::uint64_t max_window,
                       const RangeList& expected, const char* what) {
    const auto* source = std::get_if<0>(&opened);
    require(source != nullptr, "a real byte source failed to open");
    const PlanResult result = partition_source(**source, n, pattern, max_window);
    const auto* ranges = std::get_if<RangeList>(&result);
    require(ranges != nullptr, "a real byte source failed while planning");
    if (*ranges != expected) mismatch(what);
}

// The data as a file: one memory-backed file, rewritten for every input and
// opened by path through /proc/self/fd like any other file.
void check_real_sources(const std::string& data, std::uint64_t n, Bytes pattern, std::uint64_t max_window,
                        std::uint64_t window_bytes, const RangeList& expected) {
    static const int fd = ::memfd_create("vorlane-fuzz", MFD_CLOEXEC);
    require(fd >= 0, "memfd_create failed");
    require(::ftruncate(fd, 0) == 0 &&
                ::pwrite(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size()),
            "cannot write the in-memory file");
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    require_same_plan(MmapSource::open(path), n, pattern, max_window, expected,
                      "whole-mapping source differs from the in-memory partitioner");
    require_same_plan(WindowedSource::open(path, window_bytes), n, pattern, max_window, expected,
                      "windowed source differs from the in-memory partitioner");
    require_same_plan(PreadSource::open(path), n, pattern, max_window, expected,
                      "positional-read source differs from the in-memory partitioner");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    InputReader in(input, size);
    const std::uint8_t flags = in.byte();
    const std::size_t m = 1 + in.byte() % 12;
    std::vector<std::uint8_t> pattern = in.take(m);
    if (pattern.empty()) pattern.push_back('\n');
    const std::uint16_t raw_n = in.u16();
    const std::uint32_t raw_window = in.u32();
    const std::uint16_t raw_limit = in.u16();
    const std::uint32_t seed = in.u32();
    const std::uint16_t fault_at = in.u16();
    const std::uint16_t length_change = in.u16();
    const std::uint8_t filler = in.byte();
    std::string data = expand(in.rest(), filler);
    // A window no longer than the pattern moves one byte per read: keep
    // such inputs short enough to stay fast.
    if ((flags & 2) && data.size() > 1024) data.resize(1024);
    const Bytes p(pattern.data(), pattern.size());

    std::uint64_t n = (flags & 1) ? raw_n : raw_n % 33;
    // Windows at or below the pattern length (the planner then uses the
    // pattern length), or anywhere up to well past the data.
    std::uint64_t max_window =
        (flags & 2) ? raw_window % (m + 1) : m + raw_window % (data.size() + (1u << 17));
    // Mostly tiny reads, sometimes reads of any size.
    std::uint64_t limit = (flags & 4) ? std::uint64_t{raw_limit} + 1 : raw_limit % 16 + 1;
    // Keep the number of reads per input bounded (the fake source logs each
    // one). Every target costs a first window of up to 4 KiB however near
    // its delimiter is, so tiny reads cap the number of targets; long data
    // gets larger reads and windows (small windows over long records move a
    // few bytes per read, and are tried on short data instead).
    if (data.size() > kManyReadsBytes) {
        limit = std::max<std::uint64_t>(limit, data.size() / 512);
        max_window = std::max<std::uint64_t>(max_window, 4096);
    }
    const std::uint64_t per_target = std::max<std::uint64_t>(1, std::min<std::uint64_t>(data.size(), 4096));
    n = std::min<std::uint64_t>(n, std::max<std::uint64_t>(2, kReadBudget * limit / per_target));

    test::FakeSource fake(data);
    const int fault = (flags >> 3) & 3;  // 0 none, 1 failing read, 2 zero read, 3 length change
    if (fault == 1) {
        fake.fail_at = fault_at % 64 + 1;
        fake.fail_with = SourceError::os(EIO);
    } else if (fault == 2) {
        fake.zero_at = fault_at % 64 + 1;
    } else if (fault == 3) {
        // Shorter or longer than the bytes held, by up to 64 KiB.
        const std::uint64_t delta = length_change % 65536;
        fake.reported_length =
            (flags & 32) ? data.size() + delta : data.size() - std::min<std::uint64_t>(delta, data.size());
    }
    const ShortReads source(fake, limit, seed);
    const PlanResult result = partition_source(source, n, p, max_window);

    const Bytes whole(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    // What the planner could see: the bytes up to the reported length.
    const Bytes visible = whole.first(std::min<std::uint64_t>(fake.len(), data.size()));

    const auto& log = fake.log();
    const bool failed_read = fault == 1 && log.size() >= fake.fail_at;
    const bool zero_read = fault == 2 && log.size() >= fake.zero_at;
    const bool grown = fault == 3 && fake.len() > data.size();

    if (failed_read) {
        const auto* error = std::get_if<SourceError>(&result);
        require(error != nullptr && *error == fake.fail_with,
                "a failed read did not end the call with its error");
        return 0;
    }
    const auto* ranges = std::get_if<RangeList>(&result);
    require(ranges != nullptr, "planner failed without a failing read");

    if (!zero_read && !grown) {
        // Bytes and length agree: exactly the in-memory result (and the naive one).
        const RangeList expected = partition_records_by_pattern(visible, n, p);
        require(*ranges == expected, "streaming planner differs from the in-memory partitioner");
        require(expected == naive_partition(visible, n, p),
                "in-memory partitioner differs from the naive one");
        if (fault == 0 && (flags & 64))
            check_real_sources(data, n, p, max_window, 65536 + raw_window % (2 * data.size() + 1), expected);
        return 0;
    }
    // The source broke its promise: the plan must still tile the reported
    // length with non-empty ranges, and each boundary but the last must
    // follow a real occurrence in the bytes that exist.
    if (n == 0 || fake.len() == 0) {
        require(ranges->empty(), "ranges for nothing to plan");
        return 0;
    }
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < ranges->size(); ++i) {
        const ByteRange& r = (*ranges)[i];
        require(r.start == start && r.end > r.start && r.end <= fake.len(), "ranges do not tile the length");
        if (i + 1 < ranges->size())
            require(r.end >= m && occurs_at(visible, r.end - m, p), "a boundary does not follow a delimiter");
        start = r.end;
    }
    require(start == fake.len(), "ranges stop short of the length");
    require(ranges->size() <= n, "more partitions than requested");
    return 0;
}
