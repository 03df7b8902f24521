// find_pattern runs the kernel set chosen for this processor
// (search_kernels.h); every set gives the same answers.
#include "scanner/find_pattern.h"

#include "scanner/search_kernels.h"

namespace vorlane {

std::optional<std::uint64_t> find_pattern(ByteSpan haystack, ByteSpan pattern) {
    static const FindPatternKernel kernel = chosen_search_kernels().find_pattern;
    return kernel(haystack, pattern);
}

}  // namespace vorlane
