/*
 * Runs the scanner's planning walks over the bytes of a whole-file mapping, each with access
 * advice for its duration. The record scans pass a ReadAhead made from the mapping to the walk.
 * The CSV partitions take no observer; instead they hold a guard that sets sequential advice on
 * the view and restores normal advice when the call returns.
 */
#include "source/mapped_plans.h"

#include "platform/platform.h"
#include "scanner/csv_reader_walk.h"
#include "scanner/partition_csv.h"
#include "scanner/partition_records.h"
#include "scanner/scan_chunks.h"

namespace vorlane {

RangeList scan_mapping(const FileMapping& mapping, std::uint64_t target_size, ByteSpan pattern) {
    ReadAhead read_ahead = mapping.read_ahead();
    // A one-byte pattern takes the single-byte scan.
    if (pattern.size() == 1)
        return scan_chunks_by_byte(mapping.bytes(), target_size, pattern[0], &read_ahead);
    return scan_chunks_by_pattern(mapping.bytes(), target_size, pattern, &read_ahead);
}

RangeList partition_mapping(const FileMapping& mapping, std::uint64_t n, ByteSpan pattern) {
    ReadAhead read_ahead = mapping.read_ahead();
    return partition_records_by_pattern(mapping.bytes(), n, pattern, &read_ahead);
}

namespace {

// Sequential advice for a walk's duration, restored on every way out.
class SequentialWalk {
public:
    // The target names no handle, only the view's address and length.
    explicit SequentialWalk(const FileMapping& walked) noexcept
        : target_{platform::kNoHandle, walked.view(), walked.length()} {
        platform::advise(target_, 0, target_.view_length, platform::Advice::kSequential);
    }
    // Runs on every way out of the partition call, exceptions included.
    ~SequentialWalk() { platform::advise(target_, 0, target_.view_length, platform::Advice::kNormal); }
    SequentialWalk(const SequentialWalk&) = delete;
    SequentialWalk& operator=(const SequentialWalk&) = delete;

private:
    platform::AdviceTarget target_;
};

}  // namespace

RangeList partition_csv_mapping(const FileMapping& mapping, std::uint64_t n, std::uint8_t quote) {
    // Held until the return, so the advice covers the whole partition.
    const SequentialWalk sequential(mapping);
    return partition_csv(mapping.bytes(), n, quote);
}

RangeList partition_csv_reader_mapping(const FileMapping& mapping, std::uint64_t n, const CsvSyntax& syntax) {
    const SequentialWalk sequential(mapping);
    return partition_csv_reader(mapping.bytes(), n, syntax);
}

}  // namespace vorlane
