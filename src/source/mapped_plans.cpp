#include "source/mapped_plans.h"

#include "scanner/partition_records.h"
#include "scanner/scan_chunks.h"

namespace vorlane {

RangeList scan_mapping(const FileMapping& mapping, std::uint64_t target_size, ByteSpan pattern) {
    ReadAhead read_ahead = mapping.read_ahead();
    if (pattern.size() == 1)
        return scan_chunks_by_byte(mapping.bytes(), target_size, pattern[0], &read_ahead);
    return scan_chunks_by_pattern(mapping.bytes(), target_size, pattern, &read_ahead);
}

RangeList partition_mapping(const FileMapping& mapping, std::uint64_t n, ByteSpan pattern) {
    ReadAhead read_ahead = mapping.read_ahead();
    return partition_records_by_pattern(mapping.bytes(), n, pattern, &read_ahead);
}

}  // namespace vorlane
