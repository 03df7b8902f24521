// Path-decoding target: arbitrary bytes through decode_path_text. For
// well-formed UTF-8 the result must be the input itself; for anything else
// it must match an independent decoder that replaces each maximal
// ill-formed subsequence with one U+FFFD.
//
// The reference decoder below does not use the table of well-formed byte
// sequences. It asks, for each prefix, whether any code point's encoding
// could still begin with it: the continuation bits give the lowest and
// highest code point reachable, and the prefix is viable when that interval
// meets the code points the lead byte's length may encode (not overlong,
// not a surrogate, not above U+10FFFF).
#include "reference.h"

#include "source/open_path.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace vorlane::fuzz;

namespace {

// Sequence length announced by a lead byte, or 0 when it is no lead byte.
VORLANE_REFERENCE int announced_length(std::uint8_t lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

// Whether bytes[0..k) can be completed to the encoding of some code point.
VORLANE_REFERENCE bool viable_prefix(const std::uint8_t* bytes, int k) {
    const int need = announced_length(bytes[0]);
    if (need == 0 || k > need) return false;
    static const std::uint32_t lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    std::uint32_t lo = bytes[0] & lead_bits[need];
    std::uint32_t hi = lo;
    for (int j = 1; j < need; ++j) {
        if (j < k) {
            if ((bytes[j] & 0xC0) != 0x80) return false;
            lo = lo << 6 | (bytes[j] & 0x3Fu);
            hi = hi << 6 | (bytes[j] & 0x3Fu);
        } else {
            lo = lo << 6;
            hi = hi << 6 | 0x3F;
        }
    }
    static const std::uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
    static const std::uint32_t max_cp[] = {0, 0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
    lo = std::max(lo, min_cp[need]);
    hi = std::min(hi, max_cp[need]);
    if (lo > hi) return false;
    return !(lo >= 0xD800 && hi <= 0xDFFF);  // nothing but surrogates left
}

struct Decoded {
    std::u32string text;
    bool well_formed = true;
};

VORLANE_REFERENCE Decoded reference_decode(const std::uint8_t* bytes, std::size_t n) {
    Decoded out;
    std::size_t i = 0;
    while (i < n) {
        const int need = announced_length(bytes[i]);
        int k = 0;
        while (k < need && i + k < n && viable_prefix(bytes + i, k + 1)) ++k;
        if (k > 0 && k == need) {
            static const std::uint32_t lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
            std::uint32_t cp = bytes[i] & lead_bits[need];
            for (int j = 1; j < need; ++j) cp = cp << 6 | (bytes[i + j] & 0x3Fu);
            out.text += static_cast<char32_t>(cp);
            i += need;
        } else {
            out.text += U'\uFFFD';
            out.well_formed = false;
            i += k > 0 ? k : 1;
        }
    }
    return out;
}

// Code points back to UTF-8 bytes.
VORLANE_REFERENCE std::string utf8_of(const std::u32string& text) {
    std::string out;
    for (const char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    // The path is the bytes before the first NUL, as a caller's C string.
    const std::string path(reinterpret_cast<const char*>(input), size);
    const std::size_t n = path.find('\0') == std::string::npos ? size : path.find('\0');

    const std::string text = vorlane::decode_path_text(path.c_str());
    const Decoded reference = reference_decode(input, n);
    require(text == utf8_of(reference.text), "path text differs from the reference decoding");
    // Valid UTF-8 passes through unchanged.
    if (reference.well_formed) require(text == path.substr(0, n), "well-formed path text was changed");
    return 0;
}
