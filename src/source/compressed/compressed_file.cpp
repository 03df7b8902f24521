/*
 * Opens a file for compressed planning and gives the format walkers two helpers: a message builder
 * for bad data and a read that must fill its whole buffer. open_compressed_file opens the path,
 * takes the file's identity so an index can later be checked against it, and wraps the file in a
 * positional-read source. It then reads the first kFormatProbeBytes and keeps the detected format,
 * or fails on a recognised format the library refuses.
 */
#include "source/compressed/compressed_file.h"

#include "source/open_path.h"
#include "source/pread_source.h"

#include <array>

namespace vorlane {

SourceError data_error(const std::string& name, const std::string& what) {
    return SourceError::detailed(name + ": " + what);
}

std::variant<std::monostate, SourceError> read_exact(const ByteSource& source, const std::string& name,
                                                     std::uint64_t offset, std::span<std::uint8_t> buffer,
                                                     const char* what) {
    std::uint64_t got = 0;
    // read_at may return fewer bytes than asked, so this loops until the buffer is full. A count
    // of 0 means the file ended first. The message then gives the starting offset of the whole
    // read, not offset + got.
    while (got < buffer.size()) {
        const ReadResult r = source.read_at(offset + got, buffer.subspan(static_cast<std::size_t>(got)));
        if (const auto* error = std::get_if<SourceError>(&r)) return *error;
        const std::uint64_t count = std::get<std::uint64_t>(r);
        if (count == 0)
            return data_error(name, std::string("the file ends inside ") + what + " at compressed offset " +
                                        std::to_string(offset) + " (truncated?)");
        got += count;
    }
    return std::monostate{};
}

std::variant<CompressedFile, SourceError> open_compressed_file(const char* path) {
    auto opened = open_path(path);
    if (auto* error = std::get_if<SourceError>(&opened)) return *error;
    OpenedFile& file = std::get<OpenedFile>(opened);
    // The identity comes from the already opened file, not from the path again, so it describes
    // exactly the bytes the source will read.
    const auto identity = platform::file_identity(file.file);
    if (!identity.ok()) return SourceError::os(identity.error);

    CompressedFile result;
    result.identity = identity.value;
    result.name = path;
    result.source = std::make_unique<PreadSource>(std::move(file.file), file.length);

    // Only the `count` bytes actually read reach detect_format. For example, a 10-byte file
    // starting 1f 8b 08 is judged gzip, because is_bgzf needs all 18 bytes.
    std::array<std::uint8_t, kFormatProbeBytes> head{};
    const ReadResult r = result.source->read_at(0, head);
    if (const auto* error = std::get_if<SourceError>(&r)) return *error;
    const auto count = static_cast<std::size_t>(std::get<std::uint64_t>(r));
    const auto format = detect_format(ByteSpan(head.data(), count));
    // A refusal carries ErrorCode::kFormat and offset 0, so callers can tell it apart from an I/O
    // or data error.
    if (const auto* refused = std::get_if<RefusedFormat>(&format))
        return SourceError::detailed(result.name + ": " + refused->name +
                                     "-compressed files are not supported (gzip, BGZF and zstd are)",
                                     0, ErrorCode::kFormat);
    result.format = std::get<CompressedFormat>(format);
    return result;
}

}  // namespace vorlane
