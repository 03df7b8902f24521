// Unlike partition_source, which reads a few KiB near each target and tells
// the system where it will jump next, the CSV walk must see every byte up to
// the last boundary, in order. So it asks for the system's sequential
// read-ahead instead and takes large windows one after another, in place
// from a mapped view or read into a single buffer; memory stays at one
// window whatever the file's size.
#include "source/partition_csv_source.h"

#include "common/internal_fault.h"
#include "scanner/csv_reader_walk.h"
#include "scanner/partition_csv.h"

#include <algorithm>
#include <vector>

namespace vorlane {

namespace {

// Feeds a CSV walk (CsvPartitionWalk or CsvReaderWalk) the source's bytes.
template <class Walk>
PlanResult walk_source(const ByteSource& source, Walk walk, std::uint64_t window_bytes) {
    check_invariant(window_bytes > 0, "read window must not be empty");
    if (walk.done()) return walk.finish();
    source.expect_sequential();
    if (const auto whole = source.mapped_bytes()) {
        walk.feed(*whole);
        return walk.finish();
    }

    const std::uint64_t length = source.len();
    // A source that holds the bytes in memory shows each window where it
    // lies, with no copy and no buffer; any other reads into one buffer.
    std::vector<std::uint8_t> buffer;
    while (!walk.done() && walk.position() < length) {
        const std::uint64_t want = std::min<std::uint64_t>(window_bytes, length - walk.position());
        auto in_place = source.read_in_place(walk.position(), want, [&](ByteSpan bytes) { walk.feed(bytes); });
        if (!in_place) {
            if (buffer.empty()) buffer.resize(static_cast<std::size_t>(std::min(window_bytes, length)));
            const ReadResult r = source.read_at(walk.position(), std::span<std::uint8_t>(buffer.data(), want));
            if (const auto* count = std::get_if<std::uint64_t>(&r); count != nullptr && *count > 0)
                walk.feed(ByteSpan(buffer.data(), static_cast<std::size_t>(*count)));
            in_place = r;
        }
        if (const auto* error = std::get_if<SourceError>(&*in_place)) return *error;
        // The file ended early (it was cut short after opening).
        if (std::get<std::uint64_t>(*in_place) == 0) break;
    }
    return walk.finish();
}

}  // namespace

PlanResult partition_csv_source(const ByteSource& source, std::uint64_t n, std::uint8_t quote,
                                std::uint64_t window_bytes) {
    return walk_source(source, CsvPartitionWalk(source.len(), n, quote), window_bytes);
}

PlanResult partition_csv_reader_source(const ByteSource& source, std::uint64_t n, const CsvSyntax& syntax,
                                       std::uint64_t window_bytes) {
    return walk_source(source, CsvReaderWalk(source.len(), n, syntax), window_bytes);
}

}  // namespace vorlane
