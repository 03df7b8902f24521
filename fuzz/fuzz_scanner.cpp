// Scanner target: random bytes, target size, partition count and delimiter
// (one byte or a pattern) through the searches, target-size scanning and
// record partitioning, each compared with the naive versions in
// reference.h and checked for the shape every plan must have.
//
// Input layout: flags, pattern length, pattern bytes, target size (2 bytes),
// partition count (2 bytes), search offset (2 bytes), then the data.
// Flag bits 1 and 2 allow large counts and targets; bit 0 folds data and pattern onto the two letters 'a' and 'b', so
// occurrences are dense and self-overlapping patterns ("aa", "aba", "abab")
// come up all the time instead of almost never.
#include "reference.h"

#include "scanner/find_byte.h"
#include "scanner/find_pattern.h"
#include "scanner/partition_records.h"
#include "scanner/scan_chunks.h"

#include <cstddef>
#include <cstdint>

using namespace vorlane;
using namespace vorlane::fuzz;

namespace {

void fold_to_two_letters(std::vector<std::uint8_t>& bytes) {
    for (auto& b : bytes) b = static_cast<std::uint8_t>('a' + (b & 1));
}

void check_searches(Bytes data, Bytes pattern, std::uint64_t from) {
    if (from > data.size()) from = data.size();
    const Bytes tail = data.subspan(from);
    const auto byte_hit = find_byte(tail, pattern[0]);
    const auto naive_byte = naive_find(tail, 0, pattern.first(1));
    require(byte_hit == naive_byte, "find_byte differs from the naive search");
    const auto hit = find_pattern(tail, pattern);
    require(hit == naive_find(tail, 0, pattern), "find_pattern differs from the naive search");
}

void check_scans(Bytes data, Bytes pattern, std::uint64_t target_size) {
    const std::uint64_t t = target_size == 0 ? 1 : target_size;
    const RangeList by_pattern = scan_chunks_by_pattern(data, target_size, pattern);
    require(by_pattern == naive_scan(data, target_size, pattern),
            "scan_chunks_by_pattern differs from the naive scan");
    check_plan_shape(by_pattern, data, pattern);
    for (std::size_t i = 0; i + 1 < by_pattern.size(); ++i)
        require(by_pattern[i].end - by_pattern[i].start >= t + pattern.size(),
                "a scanned chunk other than the last is shorter than target + delimiter");

    const Bytes byte = pattern.first(1);
    const RangeList by_byte = scan_chunks_by_byte(data, target_size, byte[0]);
    require(by_byte == naive_scan(data, target_size, byte),
            "scan_chunks_by_byte differs from the naive scan");
    check_plan_shape(by_byte, data, byte);
}

void check_partitions(Bytes data, Bytes pattern, std::uint64_t n) {
    const RangeList by_pattern = partition_records_by_pattern(data, n, pattern);
    require(by_pattern == naive_partition(data, n, pattern),
            "partition_records_by_pattern differs from the naive partitioner");
    if (n > 0) check_plan_shape(by_pattern, data, pattern);
    require(by_pattern.size() <= n, "more partitions than requested");

    const Bytes byte = pattern.first(1);
    const RangeList by_byte = partition_records_by_byte(data, n, byte[0]);
    require(by_byte == naive_partition(data, n, byte),
            "partition_records_by_byte differs from the naive partitioner");
    if (n > 0) check_plan_shape(by_byte, data, byte);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    InputReader in(input, size);
    const std::uint8_t flags = in.byte();
    const std::size_t m = 1 + in.byte() % 12;
    std::vector<std::uint8_t> pattern = in.take(m);
    if (pattern.empty()) pattern.push_back('\n');
    // Mostly targets shorter than the data, sometimes far longer.
    const std::uint16_t raw_target = in.u16();
    const std::uint64_t target_size = (flags & 4) ? raw_target : raw_target % 33;
    // Mostly small counts (several partitions per record), sometimes one
    // per byte or more.
    const std::uint16_t raw_n = in.u16();
    const std::uint64_t n = (flags & 2) ? raw_n : raw_n % 17;
    const std::uint64_t from = in.u16();
    std::vector<std::uint8_t> data = in.rest();
    if (flags & 1) {
        fold_to_two_letters(pattern);
        fold_to_two_letters(data);
    }
    const Bytes d(data.data(), data.size());
    const Bytes p(pattern.data(), pattern.size());

    check_searches(d, p, from);
    check_scans(d, p, target_size);
    check_partitions(d, p, n);
    return 0;
}
