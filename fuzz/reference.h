// The invariants every plan must satisfy, and a small reader that splits a
// fuzz input into parameters; the reference model itself is shared with the
// tests (support/reference_model.h). The fuzz targets compare the library against these
// and abort on the first difference, so libFuzzer (or the replay driver)
// reports it as a crash with the input saved.
#pragma once

#include "common/byte_range.h"
#include "support/reference_model.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorlane::fuzz {

using namespace vorlane::reference;

[[noreturn]] inline void mismatch(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void require(bool condition, const char* what) {
    if (!condition) mismatch(what);
}

// ---- Input reader --------------------------------------------------------

// Takes parameters from the front of the input; the rest is the data. Runs
// dry gracefully (missing bytes read as 0), so every input is usable.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    std::uint32_t u32() {
        return static_cast<std::uint32_t>(u16()) | static_cast<std::uint32_t>(u16()) << 16;
    }
    std::vector<std::uint8_t> take(std::size_t n) {
        n = std::min(n, size_ - pos_);
        std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    std::vector<std::uint8_t> rest() { return take(size_ - pos_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A tiny deterministic generator (splitmix64) for choices a target makes
// while it runs, seeded from the input so a saved input replays exactly.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform enough in [lo, hi].
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }

private:
    std::uint64_t state_;
};

// ---- Invariants ----------------------------------------------------------

// The ranges tile [0, L) in order, none is empty, and each but the last ends
// just after a whole occurrence of the pattern.
VORLANE_REFERENCE inline void check_plan_shape(const RangeList& ranges, Bytes data, Bytes pattern) {
    const std::uint64_t length = data.size();
    if (length == 0) {
        require(ranges.empty(), "empty data gave ranges");
        return;
    }
    require(!ranges.empty(), "non-empty data gave no ranges");
    std::uint64_t expected_start = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const ByteRange& r = ranges[i];
        require(r.start == expected_start, "ranges do not tile the data");
        require(r.end > r.start, "empty range");
        require(r.end <= length, "range past the end");
        if (i + 1 < ranges.size())
            require(r.end >= pattern.size() && occurs_at(data, r.end - pattern.size(), pattern),
                    "a range other than the last does not end after a delimiter");
        expected_start = r.end;
    }
    require(expected_start == length, "ranges stop short of the end");
}

}  // namespace vorlane::fuzz
