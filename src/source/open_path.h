// Opening the file a caller's path names, and learning its length: the first
// step of every handle and byte source.
#pragma once

#include "platform/owned_handles.h"
#include "source/source_error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vorlane {

struct OpenedFile {
    platform::Handle file;
    std::uint64_t length;
};

// `path` is the caller's bytes, up to the first NUL. File names on Linux are
// bytes, so they are opened as given; only when no file has that exact name
// is the path read as UTF-8 with ill-formed sequences replaced by U+FFFD
// (decode_path_text below) and opened again, if that changes it.
//
// A file that reports size 0 may still have content (a /proc file) or be a
// stream (a pipe): it is probed with a one-byte positional read, which
// consumes nothing even from a pipe. A read of 0 bytes opens it as empty; a
// byte read fails with kSizeZeroHasContent, a descriptor that cannot be read
// at an offset with kSizeZeroNotPositional.
//
// Errors: the system's (open, size, or the probe's), kSizeDoesNotFit for a
// negative size, or the two above. Nothing stays open after a failure.
std::variant<OpenedFile, SourceError> open_path(std::string_view path);

// Path text: the caller's bytes before the first NUL read as UTF-8, each
// maximal ill-formed subsequence replaced by one U+FFFD (the substitution of
// maximal subparts the Unicode Standard recommends). No normalisation,
// prefixing or length limit. The fallback name of open_path; a platform
// whose file API takes UTF-16 would encode this text. Cannot fail.
std::string decode_path_text(const char* path);

}  // namespace vorlane
