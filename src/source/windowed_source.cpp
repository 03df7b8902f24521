#include "source/windowed_source.h"

#include "platform/platform.h"
#include "source/open_path.h"

#include <algorithm>
#include <cstring>

namespace vorlane {

std::variant<std::unique_ptr<WindowedSource>, SourceError> WindowedSource::open(std::string_view path,
                                                                                std::uint64_t window_bytes) {
    if (window_bytes < kMinWindowBytes) return SourceError::fixed(kWindowTooSmall);

    auto opened = open_path(path);
    if (auto* error = std::get_if<SourceError>(&opened)) return *error;
    OpenedFile& file = std::get<OpenedFile>(opened);
    platform::Handle mapping;
    if (file.length > 0) {
        auto created = platform::create_mapping(file.file);
        if (!created.ok()) return SourceError::os(created.error);
        mapping = std::move(created.value);
    }
    return std::make_unique<WindowedSource>(std::move(file.file), std::move(mapping), file.length,
                                            window_bytes);
}

ReadResult WindowedSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (buffer.empty() || offset >= length_) return std::uint64_t{0};
    const std::uint64_t want = std::min<std::uint64_t>(length_ - offset, buffer.size());

    std::lock_guard<std::mutex> guard(view_lock_);
    if (view_.data() != nullptr && offset >= view_offset_ && offset + want <= view_offset_ + view_.size()) {
        std::memcpy(buffer.data(), view_.data() + (offset - view_offset_), static_cast<std::size_t>(want));
        return want;
    }

    // offset < length, so the view below is never empty.
    const std::uint64_t aligned = offset & ~(kViewAlignmentBytes - 1);
    const std::uint64_t delta = offset - aligned;
    // window_bytes + delta may wrap for a huge window; want + delta cannot
    // (want <= length - offset), and is then the larger, as intended.
    const std::uint64_t wanted = std::max(window_bytes_ + delta, want + delta);
    const std::uint64_t view_length = std::min(wanted, length_ - aligned);

    auto mapped = platform::map_view(mapping_, aligned, view_length);
    if (!mapped.ok()) return SourceError::os(mapped.error);
    // While the file is cold the wanted pages have been asked for already;
    // read-ahead around a fault would only pull the rest of the view. Not
    // once a search streams through long records: there it is what helps.
    if (read_ahead_.cold() && !read_ahead_.streaming())
        platform::advise(platform::AdviceTarget::of(mapped.value), 0, view_length, platform::Advice::kRandom);
    std::memcpy(buffer.data(), mapped.value.data() + delta, static_cast<std::size_t>(want));

    // Install the new view first, then let go of the old one.
    platform::MappedView previous = std::exchange(view_, std::move(mapped.value));
    view_offset_ = aligned;
    return want;
}

}  // namespace vorlane
