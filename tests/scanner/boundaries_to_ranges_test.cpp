/*
 * Checks boundaries_to_ranges, which tiles [0, length) into consecutive half-open ranges that end
 * at each boundary. Per the table, boundaries of 0 and repeated boundaries add no empty range, and
 * a closing range up to the length appears only when the last boundary falls short of it.
 */
#include "scanner/split_walk.h"

#include "support/byte_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace vorlane {
namespace {

using test::show;

// Used as the length in the near-2^64 case, so the closing range [2^64-2, 2^64-1) is checked
// without the end overflowing.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(BoundariesToRanges, Table) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> boundaries;
        std::uint64_t length;
        std::string expected;
    };
    // Worked example: boundaries {3} with length 5 give [0,3) for the boundary plus the closing
    // [3,5).
    const Case cases[] = {
        {"nothing to tile", {}, 0, ""},
        {"no boundaries: one closing range", {}, 5, "[0,5)"},
        {"last boundary at the length: no closing range", {2, 4, 6}, 6, "[0,2) [2,4) [4,6)"},
        {"last boundary short of the length", {3}, 5, "[0,3) [3,5)"},
        {"boundary 0 adds nothing", {0, 3}, 5, "[0,3) [3,5)"},
        {"repeated boundaries add nothing", {2, 2, 4, 4}, 6, "[0,2) [2,4) [4,6)"},
        {"single boundary at the length", {7}, 7, "[0,7)"},
        {"offsets near 2^64",
         {std::uint64_t{1} << 63, kMax - 1},
         kMax,
         "[0,9223372036854775808) [9223372036854775808,18446744073709551614) "
         "[18446744073709551614,18446744073709551615)"},
    };
    // show renders the ranges as "[start,end)" separated by spaces, so a failure prints the whole
    // tiling next to the case name.
    for (const Case& c : cases)
        EXPECT_EQ(show(boundaries_to_ranges(c.boundaries, c.length)), c.expected) << c.name;
}

}  // namespace
}  // namespace vorlane
