#include "source/compressed/decompressed_source.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vorlane {

void DecompressedSource::drop_decoder() const noexcept {
    decoder_.reset();
    last_read_.clear();
}

// The headers or the index promised more output than the data holds: the
// file changed under the planner, or its data and the sizes it records
// disagree. Planning on would cut at offsets that do not exist.
SourceError DecompressedSource::ended_early() const {
    drop_decoder();
    return data_error(file_.name, "the data ends after " + std::to_string(position_) +
                                      " bytes of output, before the length its headers or index give (" +
                                      std::to_string(len()) + ")");
}

std::optional<SourceError> DecompressedSource::decode(std::span<std::uint8_t> out) const {
    auto r = decoder_->read(out);
    if (auto* error = std::get_if<SourceError>(&r)) {
        drop_decoder();
        return *error;
    }
    const std::size_t got = std::get<std::size_t>(r);
    position_ += got;
    bytes_decoded_ += got;
    if (got < out.size()) return ended_early();
    return std::nullopt;
}

std::size_t DecompressedSource::from_last_read(std::uint64_t offset, std::span<std::uint8_t> out) const noexcept {
    const std::uint64_t kept_from = position_ - last_read_.size();
    if (!decoder_ || offset < kept_from || offset >= position_) return 0;
    const auto at = static_cast<std::size_t>(offset - kept_from);
    const std::size_t count = std::min(out.size(), last_read_.size() - at);
    std::memcpy(out.data(), last_read_.data() + at, count);
    return count;
}

ReadResult DecompressedSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (buffer.empty() || offset >= len()) return std::uint64_t{0};
    const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), len() - offset));
    const std::size_t kept = from_last_read(offset, buffer.first(got));
    if (kept == 0) {
        const ResumePoint& point = layout_.point_for(offset);
        // Going on from where the decoder stands beats a fresh start unless
        // a resume point lies between the two.
        if (!decoder_ || position_ > offset || point.uncompressed_offset > position_) {
            drop_decoder();
            OpenedDecoder opened = open_decoder(file_, point);
            if (auto* error = std::get_if<SourceError>(&opened)) return *error;
            decoder_ = std::move(std::get<std::unique_ptr<Decoder>>(opened));
            position_ = point.uncompressed_offset;
            ++decoders_started_;
        }
        std::array<std::uint8_t, 64 * 1024> discard;
        while (position_ < offset) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(offset - position_, discard.size()));
            if (auto error = decode(std::span<std::uint8_t>(discard.data(), want))) return *error;
        }
    }
    // Bytes kept end where the decoder stands, so the rest of the read
    // follows on from it. A read served whole from the bytes kept leaves
    // them as they are: they still end where the decoder stands.
    if (kept < got) {
        if (auto error = decode(buffer.subspan(kept, got - kept))) return *error;
        last_read_.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return std::uint64_t{got};
}

}  // namespace vorlane
