// Helpers for tests that call the C interface: the error text as a string,
// a handle's plan read back through vorlane_get_range, pattern bytes, and a
// check that a planning call failed with a message and kept the plan.
#pragma once

#include <vorlane.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorlane::test {

using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

inline const std::uint8_t kCrlf[] = {'\r', '\n'};

// The calling thread's error text, or "" when there is none.
inline std::string error_text() {
    const char* text = vorlane_last_error();
    return text ? text : "";
}

inline const std::uint8_t* pattern_bytes(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The handle's current plan read back through vorlane_get_range, as file
// offsets; empty for no plan. Leaves the bounds message in the error text.
inline Spans plan_of(const MappedFile* handle) {
    Spans out;
    ::ByteRange range{};
    for (std::uint64_t i = 0; vorlane_get_range(handle, i, &range) == 0; ++i)
        out.emplace_back(range.start, range.end);
    return out;
}

}  // namespace vorlane::test

// A planning call on `handle` returns 0, leaves exactly `message` in the
// error text, and the plan from before the call still serves its chunks.
#define EXPECT_FAILS_KEEPING_PLAN(handle, call, message)                              \
    do {                                                                              \
        const ::vorlane::test::Spans plan_before_ = ::vorlane::test::plan_of(handle); \
        EXPECT_EQ((call), 0u);                                                        \
        EXPECT_EQ(::vorlane::test::error_text(), std::string(message));               \
        EXPECT_EQ(::vorlane::test::plan_of(handle), plan_before_);                    \
    } while (0)
