// find_byte runs the kernel set chosen for this processor (search_kernels.h);
// every set gives the same answers, so callers never know which one ran.
#include "scanner/find_byte.h"

#include "scanner/search_kernels.h"

namespace vorlane {

std::optional<std::uint64_t> find_byte(ByteSpan haystack, std::uint8_t needle) noexcept {
    static const FindByteKernel kernel = chosen_search_kernels().find_byte;
    return kernel(haystack, needle);
}

}  // namespace vorlane
