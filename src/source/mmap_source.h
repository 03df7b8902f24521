// Mode 0: the whole file mapped once, at open.
#pragma once

#include "source/byte_source.h"
#include "source/file_mapping.h"
#include "source/read_ahead.h"

#include <memory>
#include <string_view>

namespace vorlane {

// A ByteSource that owns its FileMapping for its whole life. mapped_bytes lets callers use the
// bytes in place instead of copying them through read_at.
class MmapSource final : public ByteSource {
public:
    // Fails as map_whole_file does.
    static std::variant<std::unique_ptr<MmapSource>, SourceError> open(std::string_view path);

    // read_ahead_ is made from mapping_ after the move. This works only because mapping_ is
    // declared first.
    explicit MmapSource(FileMapping mapping) noexcept
        : mapping_(std::move(mapping)), read_ahead_(mapping_.read_ahead()) {}

    std::uint64_t len() const override { return mapping_.length(); }
    ReadResult read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
    std::optional<ByteSpan> mapped_bytes() const override { return mapping_.bytes(); }
    // read_ahead_ is mutable, so this const method can hand out a non-const observer.
    WalkObserver* read_ahead() const override { return &read_ahead_; }
    // Sets sequential advice on the whole view. Nothing in this class resets it.
    void expect_sequential() const override {
        platform::advise(platform::AdviceTarget{platform::kNoHandle, mapping_.view(), mapping_.length()}, 0,
                         mapping_.length(), platform::Advice::kSequential);
    }

private:
    FileMapping mapping_;
    mutable ReadAhead read_ahead_;  // declared after the mapping: gone before it
};

}  // namespace vorlane
