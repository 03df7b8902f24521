// Small reads of unit headers scattered through a compressed file. Each
// miss reads a short run at the asked offset, so a header and the few bytes
// after it (a BGZF block's 4-byte size field and the next block's 18-byte
// header lie side by side) cost one system read of 64 bytes, and the data
// between headers is never read.
#pragma once

#include "source/byte_source.h"
#include "source/compressed/compressed_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace vorlane {

class HeaderReader {
public:
    HeaderReader(const ByteSource& source, const std::string& name) : source_(source), name_(name) {}

    // Copies `length` (at most kRunBytes) bytes at `offset` into `out`, or
    // fails naming `what` when the file ends first.
    std::variant<std::monostate, SourceError> peek(std::uint64_t offset, std::uint8_t* out,
                                                   std::size_t length, const char* what) {
        if (offset < start_ || offset + length > start_ + held_) {
            const ReadResult r = source_.read_at(offset, run_);
            if (const auto* error = std::get_if<SourceError>(&r)) return *error;
            start_ = offset;
            held_ = std::get<std::uint64_t>(r);
            ++reads_;
            if (held_ < length)
                return data_error(name_, std::string("the file ends inside ") + what +
                                             " at compressed offset " + std::to_string(offset) +
                                             " (truncated?)");
        }
        std::memcpy(out, run_.data() + (offset - start_), length);
        return std::monostate{};
    }

    // System reads made so far (the planning benchmark counts them).
    std::uint64_t reads() const noexcept { return reads_; }

    static constexpr std::size_t kRunBytes = 64;

private:
    const ByteSource& source_;
    const std::string& name_;
    std::array<std::uint8_t, kRunBytes> run_{};
    std::uint64_t start_ = 0;
    std::uint64_t held_ = 0;
    std::uint64_t reads_ = 0;
};

inline std::uint32_t load_le32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint64_t load_le64(const std::uint8_t* p) noexcept {
    return static_cast<std::uint64_t>(load_le32(p)) | static_cast<std::uint64_t>(load_le32(p + 4)) << 32;
}

}  // namespace vorlane
