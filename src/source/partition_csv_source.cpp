// Unlike partition_source, which reads a few KiB near each target and tells
// the system where it will jump next, the CSV walk must see every byte up to
// the last boundary, in order. So it asks for the system's sequential
// read-ahead instead and reads large windows one after another into a
// single buffer; memory stays at one window whatever the file's size.
#include "source/partition_csv_source.h"

#include "common/internal_fault.h"
#include "scanner/partition_csv.h"

#include <algorithm>
#include <vector>

namespace vorlane {

PlanResult partition_csv_source(const ByteSource& source, std::uint64_t n, std::uint8_t quote,
                                std::uint64_t window_bytes) {
    check_invariant(window_bytes > 0, "read window must not be empty");
    if (const auto whole = source.mapped_bytes()) {
        if (n > 1) source.expect_sequential();
        return partition_csv(*whole, n, quote);
    }

    const std::uint64_t length = source.len();
    CsvPartitionWalk walk(length, n, quote);
    if (walk.done()) return walk.finish();

    source.expect_sequential();
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(window_bytes, length)));
    while (!walk.done() && walk.position() < length) {
        const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), length - walk.position());
        const ReadResult r = source.read_at(walk.position(), std::span<std::uint8_t>(buffer.data(), want));
        if (const auto* error = std::get_if<SourceError>(&r)) return *error;
        const std::uint64_t got = std::get<std::uint64_t>(r);
        // The file ended early (it was cut short after opening).
        if (got == 0) break;
        walk.feed(ByteSpan(buffer.data(), static_cast<std::size_t>(got)));
    }
    return walk.finish();
}

}  // namespace vorlane
