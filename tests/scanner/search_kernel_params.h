// The search kernels as test parameters: every kernel set this processor
// can run, plus find_byte / find_pattern themselves (whichever set they
// chose), each named for the test output.
#pragma once

#include "scanner/find_pattern.h"
#include "scanner/search_kernels.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <ostream>
#include <string>
#include <vector>

namespace vorlane {

// For gtest's messages: a kernel set by its name.
inline void PrintTo(const SearchKernels& k, std::ostream* os) { *os << k.name; }

}  // namespace vorlane

namespace vorlane::test {

inline std::vector<SearchKernels> kernels_under_test() {
    std::vector<SearchKernels> out(runnable_search_kernels().begin(), runnable_search_kernels().end());
    out.push_back({"chosen", [](ByteSpan h, std::uint8_t b) noexcept { return find_byte(h, b); },
                   [](ByteSpan h, ByteSpan p) { return find_pattern(h, p); },
                   chosen_search_kernels().count_csv_blocks});
    return out;
}

inline std::string kernel_name(const testing::TestParamInfo<SearchKernels>& info) {
    return info.param.name;
}

// A heap block of exactly `offset + size` bytes whose start is 64-aligned, so
// the span [offset, offset + size) starts at the chosen alignment and ends
// where the block ends: the address sanitizer reports any load past it.
class ExactBlock {
public:
    ExactBlock(std::size_t offset, std::size_t size)
        : bytes_(static_cast<std::uint8_t*>(::operator new(offset + size + (offset + size == 0), kAlign))),
          offset_(offset),
          size_(size) {}
    ~ExactBlock() { ::operator delete(bytes_, kAlign); }
    ExactBlock(const ExactBlock&) = delete;
    ExactBlock& operator=(const ExactBlock&) = delete;

    std::uint8_t* data() { return bytes_ + offset_; }
    ByteSpan span() const { return ByteSpan(bytes_ + offset_, size_); }

private:
    static constexpr std::align_val_t kAlign{64};
    std::uint8_t* bytes_;
    std::size_t offset_;
    std::size_t size_;
};

}  // namespace vorlane::test
