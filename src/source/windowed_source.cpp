#include "source/windowed_source.h"

#include "common/checked_math.h"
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
    if (auto error = hold(offset, want)) return *error;
    std::memcpy(buffer.data(), view_.data() + (offset - view_offset_), static_cast<std::size_t>(want));
    return want;
}

std::optional<ReadResult> WindowedSource::read_in_place(std::uint64_t offset, std::uint64_t length,
                                                        FunctionRef<void(ByteSpan)> use) const {
    if (length == 0 || offset >= length_) return ReadResult{std::uint64_t{0}};
    const std::uint64_t want = std::min<std::uint64_t>(length_ - offset, length);
    std::lock_guard<std::mutex> guard(view_lock_);
    if (auto error = hold(offset, want)) return ReadResult{*error};
    use(ByteSpan(view_.data() + (offset - view_offset_), static_cast<std::size_t>(want)));
    return ReadResult{want};
}

std::optional<SourceError> WindowedSource::hold(std::uint64_t offset, std::uint64_t want) const {
    if (view_.data() != nullptr && offset >= view_offset_ && offset + want <= view_offset_ + view_.size())
        return std::nullopt;

    // offset < length, so the view below is never empty.
    const std::uint64_t aligned = offset & ~(kViewAlignmentBytes - 1);
    const std::uint64_t delta = offset - aligned;
    // Every view spans window_bytes past the farthest offset a view can
    // start before (one alignment step), so views have one length wherever
    // they start: the addresses the last view gives back fit the next one,
    // and a long walk does not scatter views of many sizes over the address
    // space. Only a read longer than that, or the end of the file, makes a
    // view of another length.
    const std::uint64_t wanted = std::max(saturating_add(window_bytes_, kViewAlignmentBytes), want + delta);
    const std::uint64_t view_length = std::min(wanted, length_ - aligned);

    // The new view goes to fresh addresses, never over the current one: if
    // the map fails, the current view is still mapped, still ours and still
    // installed, and the next read inside it needs no system call.
    auto mapped = platform::map_view(mapping_, aligned, view_length);
    if (!mapped.ok()) return SourceError::os(mapped.error);
    // Where a walk reads a few KiB at points far apart, read-ahead around a
    // fault would pull the rest of the view and megabytes around it for
    // nothing: over a file larger than memory, that evicts the pages of the
    // next points and every fault reads again. Not once a search streams
    // through long records: there read-ahead is what helps.
    if (read_ahead_.point_reads())
        platform::advise(platform::AdviceTarget::of(mapped.value), 0, view_length, platform::Advice::kRandom);

    // Install the new view first, then let go of the old one.
    platform::MappedView previous = std::exchange(view_, std::move(mapped.value));
    view_offset_ = aligned;
    return std::nullopt;
}

}  // namespace vorlane
