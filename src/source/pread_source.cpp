/*
 * Opens a file through open_path and serves reads of it with positional system reads, clamped to
 * the length learned at open.
 */
#include "source/pread_source.h"

#include "platform/platform.h"
#include "source/open_path.h"

#include <algorithm>
#include <limits>

namespace vorlane {

std::variant<std::unique_ptr<PreadSource>, SourceError> PreadSource::open(std::string_view path) {
    auto opened = open_path(path);
    if (auto* error = std::get_if<SourceError>(&opened)) return *error;
    OpenedFile& file = std::get<OpenedFile>(opened);
    return std::make_unique<PreadSource>(std::move(file.file), file.length);
}

ReadResult PreadSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (buffer.empty() || offset >= length_) return std::uint64_t{0};
    // Reads stop at the length learned at open: length 100, offset 90 and a 50-byte buffer ask for
    // 10 bytes.
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), length_ - offset);
    std::uint64_t total = 0;
    while (total < want) {
        // One system read moves at most 2^32 - 1 bytes.
        const auto chunk = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(want - total, std::numeric_limits<std::uint32_t>::max()));
        const auto got = platform::read_at(file_, offset + total, buffer.data() + total, chunk);
        if (!got.ok()) return SourceError::os(got.error);
        // A zero read means the file ended early; the shorter count is returned, not an error.
        if (got.value == 0) break;
        total += got.value;
    }
    return total;
}

}  // namespace vorlane
