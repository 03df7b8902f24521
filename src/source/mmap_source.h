// Mode 0: the whole file mapped once, at open.
#pragma once

#include "source/byte_source.h"
#include "source/file_mapping.h"
#include "source/prefetch_hints.h"

#include <memory>
#include <string_view>

namespace vorlane {

class MmapSource final : public ByteSource {
public:
    // Any failure is reported as "failed to open or map file".
    static std::variant<std::unique_ptr<MmapSource>, SourceError> open(std::string_view path_text);

    explicit MmapSource(FileMapping mapping) noexcept
        : mapping_(std::move(mapping)),
          hints_(PrefetchHints::for_view(mapping_.view(), mapping_.length())) {}

    std::uint64_t len() const override { return mapping_.length(); }
    ReadResult read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
    std::optional<ByteSpan> mapped_bytes() const override { return mapping_.bytes(); }
    ReadAhead* read_ahead() const override { return &hints_; }
    void expect_sequential() const override {
        platform::advise(platform::HintTarget{platform::kInvalidHandle, mapping_.view(), mapping_.length()},
                         0, mapping_.length(), platform::Advice::kSequential);
    }

private:
    FileMapping mapping_;
    mutable PrefetchHints hints_;  // declared after the mapping: gone before it
};

}  // namespace vorlane
