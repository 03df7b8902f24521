/*
 * Opens a source by mapping the whole file once. Reads are served by copying out of that mapping.
 */
#include "source/mmap_source.h"

#include "common/internal_fault.h"

#include <algorithm>
#include <cstring>

namespace vorlane {

std::variant<std::unique_ptr<MmapSource>, SourceError> MmapSource::open(std::string_view path) {
    auto mapped = map_whole_file(path);
    if (const auto* error = std::get_if<SourceError>(&mapped)) return *error;
    return std::make_unique<MmapSource>(std::move(std::get<FileMapping>(mapped)));
}

ReadResult MmapSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    const std::uint64_t length = mapping_.length();
    // An empty buffer, or an offset at or past the end, reads 0 bytes.
    if (buffer.empty() || offset >= length) return std::uint64_t{0};
    // Clamps the read to the bytes left: with length 10, offset 8 and a 5-byte buffer, 2 bytes are
    // copied.
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), length - offset);
    check_invariant(mapping_.view() != nullptr && offset + want <= length,
                    "read outside the whole-file mapping");
    std::memcpy(buffer.data(), mapping_.view() + offset, static_cast<std::size_t>(want));
    return want;
}

}  // namespace vorlane
