// A half-open byte range [start, end) of a file. Same layout as the public
// ByteRange record, so lists of them can be copied straight out.
#pragma once

#include <cstdint>
#include <vector>

namespace vorlane {

struct ByteRange {
    std::uint64_t start;
    std::uint64_t end;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

using RangeList = std::vector<ByteRange>;

}  // namespace vorlane
