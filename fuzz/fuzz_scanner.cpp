// Scanner target: random bytes, target size, partition count and delimiter
// (one byte or a pattern) through the searches, target-size scanning and
// record partitioning, each compared with the naive versions in
// reference.h and checked for the shape every plan must have. The searches
// are checked in every kernel set this processor runs (word-at-a-time,
// SSE2, AVX2) as well as through find_byte / find_pattern, over a copy of
// the span that ends where its heap block ends and starts at the alignment
// 0-31 that the flags' top five bits give. (The unit tests sweep every
// alignment for fixed inputs; here the fuzzer varies it with the rest.
// Sweeping all of them per input made the target a hundred times slower.)
//
// Input layout: flags, pattern length, pattern bytes, target size (2 bytes),
// partition count (2 bytes), search offset (2 bytes), then the data.
// Flag bits 3-7 are the searched span's alignment; bits 1 and 2 allow large
// counts and targets; bit 0 folds data and pattern onto the two letters 'a' and 'b', so
// occurrences are dense and self-overlapping patterns ("aa", "aba", "abab")
// come up all the time instead of almost never.
#include "reference.h"

#include "scanner/find_byte.h"
#include "scanner/find_pattern.h"
#include "scanner/partition_records.h"
#include "scanner/scan_chunks.h"
#include "scanner/search_kernels.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace vorlane;
using namespace vorlane::fuzz;

namespace {

void fold_to_two_letters(std::vector<std::uint8_t>& bytes) {
    for (auto& b : bytes) b = static_cast<std::uint8_t>('a' + (b & 1));
}

// A copy of `bytes` starting `align` bytes into a 64-aligned heap block of
// exactly align + size bytes: the copy ends where the block ends, so the
// address sanitizer reports any load past the span.
class AlignedCopy {
public:
    AlignedCopy(Bytes bytes, std::size_t align)
        : block_(static_cast<std::uint8_t*>(::operator new(align + bytes.size() + (align + bytes.size() == 0), kAlign))),
          span_(block_ + align, bytes.size()) {
        if (!bytes.empty()) std::memcpy(block_ + align, bytes.data(), bytes.size());
    }
    ~AlignedCopy() { ::operator delete(block_, kAlign); }
    AlignedCopy(const AlignedCopy&) = delete;
    AlignedCopy& operator=(const AlignedCopy&) = delete;
    ByteSpan span() const { return span_; }

private:
    static constexpr std::align_val_t kAlign{64};
    std::uint8_t* block_;
    ByteSpan span_;
};

void require_kernel(bool condition, const char* what, const char* kernel, std::size_t align) {
    if (condition) return;
    std::fprintf(stderr, "fuzz check failed: %s (kernel %s, alignment %zu)\n", what, kernel, align);
    std::abort();
}

// The span starts `align` bytes past a 64-byte boundary; every alignment a
// 16- or 32-byte vector can see is reachable through the input.
void check_searches(Bytes data, Bytes pattern, std::uint64_t from, std::size_t align) {
    if (from > data.size()) from = data.size();
    const Bytes tail = data.subspan(from);
    const auto naive_byte = naive_find(tail, 0, pattern.first(1));
    const auto naive_pattern = naive_find(tail, 0, pattern);
    const AlignedCopy copy(tail, align);
    const ByteSpan span = copy.span();
    require_kernel(find_byte(span, pattern[0]) == naive_byte, "find_byte differs from the naive search", "chosen",
                   align);
    require_kernel(find_pattern(span, pattern) == naive_pattern, "find_pattern differs from the naive search",
                   "chosen", align);
    for (const SearchKernels& k : runnable_search_kernels()) {
        require_kernel(k.find_byte(span, pattern[0]) == naive_byte,
                       "a find_byte kernel differs from the naive search", k.name, align);
        require_kernel(k.find_pattern(span, pattern) == naive_pattern,
                       "a find_pattern kernel differs from the naive search", k.name, align);
    }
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

    check_searches(d, p, from, flags >> 3);
    check_scans(d, p, target_size);
    check_partitions(d, p, n);
    return 0;
}
