// A whole file mapped read-only, and the routine that makes one.
#pragma once

#include "common/byte_span.h"
#include "platform/owned_handles.h"
#include "source/read_ahead.h"
#include "source/source_error.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

namespace vorlane {

// Owns the view, the mapping object and the file, and releases them in that
// order. An empty file holds none of them (it was closed as soon as its size
// was known to be 0). The bytes never move while the object lives.
class FileMapping {
public:
    FileMapping() = default;
    FileMapping(platform::Handle file, platform::Handle mapping, platform::MappedView view) noexcept
        : file_(std::move(file)), mapping_(std::move(mapping)), view_(std::move(view)) {}

    FileMapping(FileMapping&&) noexcept = default;
    FileMapping& operator=(FileMapping&& other) noexcept {
        // Release in the same order as the destructor: view, mapping, file.
        view_ = std::move(other.view_);
        mapping_ = std::move(other.mapping_);
        file_ = std::move(other.file_);
        return *this;
    }

    const std::uint8_t* view() const noexcept { return view_.data(); }
    std::uint64_t length() const noexcept { return view_.size(); }
    // The whole file, or an empty span for an empty file.
    ByteSpan bytes() const noexcept {
        return view_.data() ? ByteSpan(view_.data(), static_cast<std::size_t>(view_.size())) : ByteSpan();
    }

    // Read-ahead for one walk over the mapping; the view's advice is back to
    // the system's default once it is gone.
    ReadAhead read_ahead() const noexcept { return ReadAhead(platform::AdviceTarget::of(view_)); }

private:
    // Destroyed in reverse: the view first, the file last.
    platform::Handle file_;
    platform::Handle mapping_;
    platform::MappedView view_;
};

// Opens (open_path.h), sizes and maps a file whole. Every failure is
// kFailedToOpenOrMap, except the two findings of the size-0 probe, which keep
// their own messages. Whatever was opened is closed again before it returns.
std::variant<FileMapping, SourceError> map_whole_file(std::string_view path);

}  // namespace vorlane
