// A file opened for compressed planning or reading: its positional-read
// source, its identity (for the index's check), its format, and the name
// its error messages use.
#pragma once

#include "platform/platform.h"
#include "source/byte_source.h"
#include "source/compressed/compressed_format.h"
#include "source/source_error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace vorlane {

struct CompressedFile {
    std::unique_ptr<ByteSource> source;
    platform::FileIdentity identity;
    CompressedFormat format = CompressedFormat::kPlain;
    std::string name;  // the caller's path, for messages
};

// Opens `path` as open_path does, reads its first bytes and tells its
// format. A format the library does not read fails here, by name.
std::variant<CompressedFile, SourceError> open_compressed_file(const char* path);

// An error about the file's data: "<name>: <what>", with the compressed
// offset where the data went wrong in `what`.
SourceError data_error(const std::string& name, const std::string& what);

// Reads exactly buffer.size() bytes at `offset`, or fails: a file that ends
// first is named as truncated, at that offset.
std::variant<std::monostate, SourceError> read_exact(const ByteSource& source, const std::string& name,
                                                     std::uint64_t offset, std::span<std::uint8_t> buffer,
                                                     const char* what);

}  // namespace vorlane
