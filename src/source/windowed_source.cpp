#include "source/windowed_source.h"

#include "source/path_text.h"

#include <algorithm>
#include <cstring>

namespace vorlane {

std::variant<std::unique_ptr<WindowedSource>, SourceError> WindowedSource::open(
    std::string_view path_text, std::uint64_t window_bytes) {
    if (window_bytes < kMinWindowBytes) return SourceError::fixed(kWindowTooSmall);

    const auto file = platform::open_file(encode_wide_path(path_text));
    if (!file.ok()) return SourceError::os(file.error);
    const auto size = platform::file_size(file.value);
    if (!size.ok()) {
        platform::close_handle(file.value);
        return SourceError::os(size.error);
    }
    if (size.value < 0) {
        platform::close_handle(file.value);
        return SourceError::fixed(kSizeDoesNotFit);
    }
    platform::OsHandle mapping = platform::kInvalidHandle;
    if (size.value > 0) {
        const auto created = platform::create_mapping(file.value);
        if (!created.ok()) {
            platform::close_handle(file.value);
            return SourceError::os(created.error);
        }
        mapping = created.value;
    }
    // Nothing below may throw past this point without the handles being
    // owned: make_unique allocates first, so guard the two handles.
    try {
        return std::make_unique<WindowedSource>(static_cast<std::uint64_t>(size.value), window_bytes,
                                                file.value, mapping);
    } catch (...) {
        if (mapping != platform::kInvalidHandle) platform::close_handle(mapping);
        platform::close_handle(file.value);
        throw;
    }
}

WindowedSource::~WindowedSource() {
    std::optional<View> detached;
    {
        std::lock_guard<std::mutex> guard(view_lock_);
        detached.swap(current_view_);
    }
    if (detached) platform::unmap_view(detached->base, detached->length);
    if (mapping_handle_ != platform::kInvalidHandle) platform::close_handle(mapping_handle_);
    if (file_handle_ != platform::kInvalidHandle) platform::close_handle(file_handle_);
}

ReadResult WindowedSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (buffer.empty() || offset >= length_) return std::uint64_t{0};
    const std::uint64_t want = std::min<std::uint64_t>(length_ - offset, buffer.size());

    std::lock_guard<std::mutex> guard(view_lock_);
    if (current_view_ && offset >= current_view_->offset &&
        offset + want <= current_view_->offset + current_view_->length) {
        std::memcpy(buffer.data(), current_view_->base + (offset - current_view_->offset),
                    static_cast<std::size_t>(want));
        return want;
    }

    const std::uint64_t aligned = offset & ~(kViewAlignmentBytes - 1);
    const std::uint64_t delta = offset - aligned;
    // window_bytes + delta may wrap for a huge window; want + delta cannot
    // (want <= length - offset), and is then the larger, as intended.
    const std::uint64_t wanted = std::max(window_bytes_ + delta, want + delta);
    const std::uint64_t view_length = std::min(wanted, length_ - aligned);
    if (view_length == 0) return SourceError::fixed(kEmptyView);

    const auto mapped = platform::map_view(mapping_handle_, aligned, view_length);
    if (!mapped.ok()) return SourceError::os(mapped.error);
    // While the file is cold the wanted pages have been asked for already;
    // read-ahead around a fault would only pull the rest of the view.
    if (hints_.cold())
        platform::advise(platform::HintTarget{platform::kInvalidHandle, mapped.value, view_length}, 0,
                         view_length, platform::Advice::kRandom);
    std::memcpy(buffer.data(), mapped.value + delta, static_cast<std::size_t>(want));

    // Install the new view first, then let go of the old one.
    const std::optional<View> previous = current_view_;
    current_view_ = View{mapped.value, aligned, view_length};
    if (previous) platform::unmap_view(previous->base, previous->length);
    return want;
}

}  // namespace vorlane
