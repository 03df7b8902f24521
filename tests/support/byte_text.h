// Small helpers for tests over byte spans: a string's bytes as a span, and a
// range list written the way the cases in the tables are ("[0,4) [4,8)").
#pragma once

#include "common/byte_range.h"
#include "scanner/find_byte.h"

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

}  // namespace vorlane::test
