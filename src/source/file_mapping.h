// A whole file mapped read-only, and the routine that makes one.
#pragma once

#include "platform/platform.h"
#include "scanner/find_byte.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorlane {

// Owns the view, the mapping object and the file, and releases them in that
// order. An empty file holds none of them (it was closed as soon as its size
// was known to be 0). The bytes never move while the object lives.
class FileMapping {
public:
    FileMapping() = default;
    FileMapping(const std::uint8_t* view, std::uint64_t length, platform::OsHandle file_handle,
                platform::OsHandle mapping_handle) noexcept
        : view_(view), length_(length), file_handle_(file_handle), mapping_handle_(mapping_handle) {}
    ~FileMapping() { release(); }

    FileMapping(FileMapping&& other) noexcept { *this = std::move(other); }
    FileMapping& operator=(FileMapping&& other) noexcept;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    const std::uint8_t* view() const noexcept { return view_; }
    std::uint64_t length() const noexcept { return length_; }
    // The whole file, or an empty span for an empty file.
    ByteSpan bytes() const noexcept {
        return view_ ? ByteSpan(view_, static_cast<std::size_t>(length_)) : ByteSpan();
    }

private:
    void release() noexcept;

    const std::uint8_t* view_ = nullptr;
    std::uint64_t length_ = 0;
    platform::OsHandle file_handle_ = platform::kInvalidHandle;
    platform::OsHandle mapping_handle_ = platform::kInvalidHandle;
};

// Opens, sizes and maps a file whole. Fails (without detail) when the file
// cannot be opened, sized or mapped, or its size does not fit in 63 bits;
// whatever was opened is closed again before it returns.
std::optional<FileMapping> map_whole_file(std::u16string_view wide_path);

}  // namespace vorlane
