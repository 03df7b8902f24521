#include "source/pread_source.h"

#include <algorithm>
#include <limits>

namespace vorlane {

std::variant<std::unique_ptr<PreadSource>, SourceError> PreadSource::open(std::string_view path_text) {
    const auto file = platform::open_file(path_text);
    if (!file.ok()) return SourceError::os(file.error);
    const auto size = platform::file_size(file.value);
    if (!size.ok()) {
        platform::close_handle(file.value);
        return SourceError::os(size.error);
    }
    try {
        return std::make_unique<PreadSource>(file.value, static_cast<std::uint64_t>(size.value));
    } catch (...) {
        platform::close_handle(file.value);
        throw;
    }
}

ReadResult PreadSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (buffer.empty() || offset >= length_) return std::uint64_t{0};
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), length_ - offset);
    std::uint64_t total = 0;
    while (total < want) {
        // One system read moves at most 2^32 - 1 bytes.
        const auto chunk = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(want - total, std::numeric_limits<std::uint32_t>::max()));
        const auto got = platform::read_at(file_handle_, offset + total, buffer.data() + total, chunk);
        if (!got.ok()) return SourceError::os(got.error);
        if (got.value == 0) break;
        total += got.value;
    }
    return total;
}

}  // namespace vorlane
