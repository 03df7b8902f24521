// Small helpers for tests over byte spans: a string's bytes as a span, a
// range list written the way the cases in the tables are ("[0,4) [4,8)"),
// and text of regular lines.
#pragma once

#include "common/byte_range.h"
#include "common/byte_span.h"

#include <cstdint>
#include <sstream>
#include <string>

namespace vorlane::test {

inline ByteSpan bytes_of(const std::string& s) {
    return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

inline std::string show(const RangeList& ranges) {
    std::ostringstream out;
    for (const ByteRange& r : ranges)
        out << (out.tellp() > 0 ? " " : "") << '[' << r.start << ',' << r.end << ')';
    return out.str();
}

// Lines of `line` bytes (the last one a line feed) filling `length` bytes.
inline std::string lines(std::uint64_t length, std::uint64_t line) {
    std::string s(length, 'x');
    for (std::uint64_t i = line - 1; i < length; i += line) s[i] = '\n';
    return s;
}

}  // namespace vorlane::test
