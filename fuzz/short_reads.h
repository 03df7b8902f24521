// A byte source that passes every read on with the buffer cut to a random
// length, so a target sees the planners cope with reads that deliver less
// than asked for (as a real file may), replayably from its input's seed.
#pragma once

#include "reference.h"
#include "source/byte_source.h"

#include <cstdint>
#include <optional>
#include <span>

namespace vorlane::fuzz {

class ShortReads final : public ByteSource {
public:
    ShortReads(const ByteSource& inner, std::uint64_t limit, std::uint64_t seed)
        : inner_(inner), limit_(limit), rng_(seed) {}

    std::uint64_t len() const override { return inner_.len(); }
    ReadResult read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
        const std::uint64_t cap = rng_.between(1, limit_);
        if (buffer.size() > cap) buffer = buffer.first(static_cast<std::size_t>(cap));
        return inner_.read_at(offset, buffer);
    }
    std::optional<ByteSpan> mapped_bytes() const override { return std::nullopt; }

private:
    const ByteSource& inner_;
    std::uint64_t limit_;
    mutable Rng rng_;
};

}  // namespace vorlane::fuzz
