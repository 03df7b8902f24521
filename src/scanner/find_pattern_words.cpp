// Word-at-a-time pattern search, the portable kernel and the reference of
// the vector ones: the word-at-a-time byte search finds candidates for the
// pattern's first byte, and only candidates get a full comparison. A failed
// candidate resumes the search one byte later, never m bytes later, so an
// occurrence overlapping a failed candidate is still found. No tables, no
// allocation; the worst case (a span full of the first byte) is n * m.
#include "scanner/search_kernels.h"

#include "common/internal_fault.h"

#include <cstring>

namespace vorlane {

std::optional<std::uint64_t> find_pattern_words(ByteSpan haystack, ByteSpan pattern) {
    const std::uint64_t n = haystack.size();
    const std::uint64_t m = pattern.size();
    if (m == 0 || m > n) return std::nullopt;
    if (m == 1) return find_byte_words(haystack, pattern[0]);

    const std::uint64_t last = n - m;
    std::uint64_t start = 0;
    for (;;) {
        check_invariant(start <= n, "pattern search resumed past the span");
        const auto hit = find_byte_words(haystack.subspan(start), pattern[0]);
        if (!hit) return std::nullopt;
        const std::uint64_t e = start + *hit;
        if (e > last) return std::nullopt;
        check_invariant(e <= n, "pattern candidate past the span");
        if (std::memcmp(haystack.data() + e, pattern.data(), m) == 0) return e;
        if (e == last) return std::nullopt;
        start = e + 1;
    }
}

}  // namespace vorlane
