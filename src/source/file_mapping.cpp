#include "source/file_mapping.h"

#include <limits>
#include <utility>

namespace vorlane {

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
    if (this != &other) {
        release();
        view_ = std::exchange(other.view_, nullptr);
        length_ = std::exchange(other.length_, 0);
        file_handle_ = std::exchange(other.file_handle_, platform::kInvalidHandle);
        mapping_handle_ = std::exchange(other.mapping_handle_, platform::kInvalidHandle);
    }
    return *this;
}

void FileMapping::release() noexcept {
    if (view_ != nullptr) platform::unmap_view(view_, length_);
    if (mapping_handle_ != platform::kInvalidHandle) platform::close_handle(mapping_handle_);
    if (file_handle_ != platform::kInvalidHandle) platform::close_handle(file_handle_);
    view_ = nullptr;
    length_ = 0;
    mapping_handle_ = platform::kInvalidHandle;
    file_handle_ = platform::kInvalidHandle;
}

std::optional<FileMapping> map_whole_file(std::u16string_view wide_path) {
    const auto file = platform::open_file(wide_path);
    if (!file.ok()) return std::nullopt;

    const auto size = platform::file_size(file.value);
    if (!size.ok() || size.value < 0) {
        platform::close_handle(file.value);
        return std::nullopt;
    }
    if (size.value == 0) {
        platform::close_handle(file.value);
        return FileMapping();
    }
    const auto mapping = platform::create_mapping(file.value);
    if (!mapping.ok()) {
        platform::close_handle(file.value);
        return std::nullopt;
    }
    const auto length = static_cast<std::uint64_t>(size.value);
    const auto view = platform::map_view(mapping.value, 0, length);
    if (!view.ok()) {
        platform::close_handle(mapping.value);
        platform::close_handle(file.value);
        return std::nullopt;
    }
    return FileMapping(view.value, length, file.value, mapping.value);
}

}  // namespace vorlane
