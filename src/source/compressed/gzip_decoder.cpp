// gzip through zlib's inflate. From a member start zlib reads the header
// and checks the trailer itself. From a checkpoint inside a member, inflate
// runs raw (no header, no trailer) primed with the checkpoint's bits and
// dictionary, and this code reads the member's trailer and checks it
// against the CRC-32 recorded at the checkpoint carried on over the output
// since. After any member the next one starts with a fresh gzip header,
// until the file ends between members.
#include "source/compressed/decoder.h"

#include "source/compressed/compressed_input.h"
#include "source/compressed/header_reader.h"

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <string>

namespace vorlane {
namespace {

constexpr int kGzipWindowBits = 15 + 16;
constexpr int kRawWindowBits = -15;

std::string at(std::uint64_t offset) { return " at compressed offset " + std::to_string(offset); }

class ZStream {
public:
    ZStream() = default;
    ~ZStream() {
        if (initialised_) ::inflateEnd(&z_);
    }
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;
    bool init(int window_bits) {
        initialised_ = ::inflateInit2(&z_, window_bits) == Z_OK;
        return initialised_;
    }
    z_stream* operator->() noexcept { return &z_; }
    z_stream* get() noexcept { return &z_; }
    const z_stream* get_const() const noexcept { return &z_; }

private:
    z_stream z_{};
    bool initialised_ = false;
};

class GzipDecoder final : public Decoder {
public:
    GzipDecoder(const CompressedFile& file, const ResumePoint& point)
        : file_(file),
          input_(*file.source, point.first_byte(), point.unit_bytes),
          position_(point.uncompressed_offset) {}

    std::variant<std::monostate, SourceError> start(const ResumePoint& point) {
        if (!point.inside_member) {
            if (!z_.init(kGzipWindowBits)) throw std::bad_alloc();
            return std::monostate{};
        }
        if (!z_.init(kRawWindowBits)) throw std::bad_alloc();
        raw_ = true;
        crc_ = point.member_crc;
        member_out_ = point.member_out;
        if (point.bits != 0) {
            if (auto r = fill(1, "a checkpoint's first byte"); std::holds_alternative<SourceError>(r))
                return r;
            const int byte = input_.data()[0];
            input_.consume(1);
            ::inflatePrime(z_.get(), point.bits, byte >> (8 - point.bits));
        }
        auto window = inflate_window(point);
        if (auto* error = std::get_if<SourceError>(&window)) return *error;
        const auto& bytes = std::get<std::vector<std::uint8_t>>(window);
        if (::inflateSetDictionary(z_.get(), bytes.data(), static_cast<uInt>(bytes.size())) != Z_OK)
            return data_error(file_.name, "the index's window for compressed offset " +
                                              std::to_string(point.compressed_offset) + " is unusable");
        return std::monostate{};
    }

    std::variant<std::size_t, SourceError> read(std::span<std::uint8_t> out) override {
        return inflate_into(out, false);
    }

    std::optional<SourceError> verify_unit(std::span<std::uint8_t> scratch,
                                           const ResumePoint* checkpoint) override {
        // The checkpoint counts only inside this member: one in a later
        // member lies past this member's trailer, which is checked first.
        const bool stop_at_checkpoint =
            checkpoint != nullptr && checkpoint->inside_member && checkpoint->member_out >= member_out_ &&
            checkpoint->uncompressed_offset - checkpoint->member_out == position_ - member_out_;
        while (!between_members_ && !done_) {
            std::span<std::uint8_t> out = scratch;
            if (stop_at_checkpoint) {
                if (member_out_ == checkpoint->member_out) {
                    if (running_crc() == checkpoint->member_crc) return std::nullopt;
                    return data_error(file_.name,
                                      "checksum mismatch in the gzip member before the index's checkpoint" +
                                          at(checkpoint->compressed_offset));
                }
                out = scratch.first(static_cast<std::size_t>(
                    std::min<std::uint64_t>(scratch.size(), checkpoint->member_out - member_out_)));
            }
            auto r = inflate_into(out, true);
            if (auto* error = std::get_if<SourceError>(&r)) return *error;
        }
        return std::nullopt;
    }

private:
    // Inflates into `out` as far as the data goes, from member to member, or
    // with `one_member` only to the end of the current member.
    std::variant<std::size_t, SourceError> inflate_into(std::span<std::uint8_t> out, bool one_member) {
        std::size_t produced = 0;
        while (produced < out.size() && !done_) {
            if (input_.available() == 0) {
                auto r = input_.refill();
                if (auto* error = std::get_if<SourceError>(&r)) return *error;
                if (!std::get<bool>(r) && between_members_) {
                    done_ = true;
                    break;
                }
            }
            const std::size_t offered = input_.available();
            z_->next_in = const_cast<Bytef*>(input_.data());
            z_->avail_in = static_cast<uInt>(std::min<std::size_t>(offered, UINT32_MAX));
            z_->next_out = out.data() + produced;
            z_->avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT32_MAX));
            const int ret = ::inflate(z_.get(), Z_NO_FLUSH);
            const std::size_t used = std::min<std::size_t>(offered, UINT32_MAX) - z_->avail_in;
            const std::size_t made = static_cast<std::size_t>(z_->next_out - (out.data() + produced));
            input_.consume(used);
            if (used != 0) between_members_ = false;
            if (raw_ && made != 0)
                crc_ =
                    static_cast<std::uint32_t>(::crc32(crc_, out.data() + produced, static_cast<uInt>(made)));
            member_out_ += made;
            position_ += made;
            produced += made;

            if (ret == Z_STREAM_END) {
                if (raw_) {
                    if (auto r = check_trailer(); std::holds_alternative<SourceError>(r))
                        return std::get<SourceError>(r);
                    raw_ = false;
                    if (::inflateReset2(z_.get(), kGzipWindowBits) != Z_OK) throw std::bad_alloc();
                } else if (::inflateReset(z_.get()) != Z_OK) {
                    throw std::bad_alloc();
                }
                member_out_ = 0;
                between_members_ = true;
                if (one_member) break;
                continue;
            }
            if (ret == Z_OK && (used != 0 || made != 0)) continue;
            if (ret == Z_OK || ret == Z_BUF_ERROR) {
                // No progress: inflate wants input the file does not have.
                if (input_.at_end())
                    return data_error(file_.name, "the file ends inside a gzip member" +
                                                      at(input_.position()) + " (truncated?)");
                continue;
            }
            const std::string reason = z_->msg != nullptr ? z_->msg : "inflate error " + std::to_string(ret);
            if (reason == "incorrect data check" || reason == "incorrect length check")
                return data_error(file_.name,
                                  "checksum mismatch in the gzip member ending" + at(input_.position()));
            return data_error(file_.name, "corrupt gzip data" + at(input_.position()) + " (" + reason + ")");
        }
        return produced;
    }

    // The CRC-32 of the current member's output so far: kept here after a
    // checkpoint (raw inflate keeps none), by zlib itself after a header.
    std::uint32_t running_crc() const noexcept {
        return raw_ ? crc_ : static_cast<std::uint32_t>(z_.get_const()->adler);
    }

    // At least `count` bytes available, or the file's truncation as an error.
    std::variant<std::monostate, SourceError> fill(std::size_t count, const char* what) {
        while (input_.available() < count) {
            auto r = input_.refill();
            if (auto* error = std::get_if<SourceError>(&r)) return *error;
            if (!std::get<bool>(r))
                return data_error(file_.name, std::string("the file ends inside ") + what +
                                                  at(input_.position()) + " (truncated?)");
        }
        return std::monostate{};
    }

    // The member's trailer, after raw inflate: CRC-32, then length mod 2^32.
    std::variant<std::monostate, SourceError> check_trailer() {
        if (auto r = fill(8, "a gzip member's trailer"); std::holds_alternative<SourceError>(r)) return r;
        const std::uint64_t where = input_.position();
        const std::uint32_t crc = load_le32(input_.data());
        const std::uint32_t size = load_le32(input_.data() + 4);
        input_.consume(8);
        if (crc != crc_ || size != static_cast<std::uint32_t>(member_out_))
            return data_error(file_.name, "checksum mismatch in the gzip member ending" + at(where + 8));
        return std::monostate{};
    }

    const CompressedFile& file_;
    CompressedInput input_;
    ZStream z_;
    bool raw_ = false;
    bool done_ = false;
    bool between_members_ = false;  // the file may end here
    std::uint32_t crc_ = 0;
    std::uint64_t member_out_ = 0;
    std::uint64_t position_ = 0;  // the output offset in the file reached
};

}  // namespace

std::variant<std::vector<std::uint8_t>, SourceError> inflate_window(const ResumePoint& point) {
    std::vector<std::uint8_t> window(kDeflateWindowBytes);
    ZStream z;
    if (!z.init(kRawWindowBits)) throw std::bad_alloc();
    z->next_in = const_cast<Bytef*>(point.window_deflated.data());
    z->avail_in = static_cast<uInt>(point.window_deflated.size());
    z->next_out = window.data();
    z->avail_out = static_cast<uInt>(window.size());
    const int ret = ::inflate(z.get(), Z_FINISH);
    if (ret != Z_STREAM_END)
        return SourceError::detailed("index is damaged: the window of the checkpoint at compressed offset " +
                                     std::to_string(point.compressed_offset) + " does not decompress");
    window.resize(window.size() - z->avail_out);
    return window;
}

OpenedDecoder open_gzip_decoder(const CompressedFile& file, const ResumePoint& point) {
    auto decoder = std::make_unique<GzipDecoder>(file, point);
    if (auto r = decoder->start(point); std::holds_alternative<SourceError>(r))
        return std::get<SourceError>(r);
    return std::unique_ptr<Decoder>(std::move(decoder));
}

}  // namespace vorlane
