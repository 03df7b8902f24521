// Path text: the caller's bytes as well-formed UTF-8, each maximal
// ill-formed subpart replaced by one U+FFFD.
#include "source/open_path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vorlane {
namespace {

// One test case: the raw path bytes and the code points the decoder should produce, which are
// encoded to UTF-8 before comparing.
struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;  // the path, without its terminator
    std::vector<char32_t> text;       // the code points expected
};

// Shorthand for U+FFFD in the expected code point lists, one per replaced subpart.
constexpr char32_t R = 0xFFFD;

// Encodes each code point by range: below 0x80 as one byte, below 0x800 as two, below 0x10000 as
// three, else four. Each uses a lead-byte marker and 6-bit continuation bytes marked 0x80.
std::string utf8(const std::vector<char32_t>& code_points) {
    std::string out;
    for (const char32_t cp : code_points) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // Example: U+20AC gives 0xE2, then 0x80|(0x82&0x3F) = 0x82, then 0x80|0x2C = 0xAC.
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Spells each byte as two uppercase hex digits and a space, so a failed comparison shows the exact
// bytes.
std::string hex(const std::string& s) {
    std::string out;
    // Room for "XX " and snprintf's terminator.
    char buf[8];
    for (const char c : s) {
        // The cast through unsigned char keeps bytes 0x80 to 0xFF from sign-extending into wide
        // hex.
        std::snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned>(static_cast<unsigned char>(c)));
        out += buf;
    }
    return out;
}

TEST(PathText, DecodePathText) {
    const std::vector<Case> cases = {
        {"empty path", {}, {}},
        {"ASCII", {'/', 't', 'm', 'p', '/', 'a'}, {U'/', U't', U'm', U'p', U'/', U'a'}},
        // Valid sequences of every length pass through, including the edges
        // of each length's range.
        {"two-byte", {0xC3, 0xA9}, {0x00E9}},
        {"smallest two-byte", {0xC2, 0x80}, {0x0080}},
        {"three-byte", {0xE2, 0x82, 0xAC}, {0x20AC}},
        {"smallest three-byte", {0xE0, 0xA0, 0x80}, {0x0800}},
        {"last before the surrogates", {0xED, 0x9F, 0xBF}, {0xD7FF}},
        {"first after the surrogates", {0xEE, 0x80, 0x80}, {0xE000}},
        {"U+FFFD itself", {0xEF, 0xBF, 0xBD}, {R}},
        {"four-byte", {0xF0, 0x9F, 0x98, 0x80}, {0x1F600}},
        {"smallest four-byte", {0xF0, 0x90, 0x80, 0x80}, {0x10000}},
        {"largest code point", {0xF4, 0x8F, 0xBF, 0xBF}, {0x10FFFF}},
        {"mixed", {'a', 0xC3, 0xA9, '/', 0xF0, 0x9F, 0x98, 0x80, 'z'}, {U'a', 0x00E9, U'/', 0x1F600, U'z'}},
        // The Unicode Standard's example of maximal subparts.
        {"standard example",
         {0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64},
         {0x0061, R, R, R, 0x0062, R, 0x0063, R, R, 0x0064}},
        // Bytes that can never start a sequence: one U+FFFD each.
        {"overlong two-byte", {0xC0, 0xAF}, {R, R}},
        {"C1 lead", {0xC1, 0xBF}, {R, R}},
        {"overlong three-byte", {0xE0, 0x80, 0xAF}, {R, R, R}},
        {"overlong four-byte", {0xF0, 0x8F, 0xBF, 0xBF}, {R, R, R, R}},
        {"surrogate encoded", {0xED, 0xA0, 0x80}, {R, R, R}},
        {"low surrogate encoded", {0xED, 0xBF, 0xBF}, {R, R, R}},
        {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, {R, R, R, R}},
        {"F5 lead", {0xF5, 0x80, 0x80, 0x80}, {R, R, R, R}},
        {"FE and FF", {0xFE, 'a', 0xFF}, {R, U'a', R}},
        {"lone continuation bytes", {0x80, 0xBF, 'x'}, {R, R, U'x'}},
        // A valid prefix cut short is one U+FFFD, whatever ends it.
        {"truncated two-byte at the end", {'a', 0xC3}, {U'a', R}},
        {"truncated three-byte at the end", {'a', 0xE2, 0x82}, {U'a', R}},
        {"truncated four-byte at the end", {'a', 0xF0, 0x9F, 0x98}, {U'a', R}},
        {"truncated three-byte before ASCII", {0xE2, 0x82, 'b'}, {R, U'b'}},
        {"truncated four-byte before a lead", {0xF0, 0x9F, 0xC3, 0xA9}, {R, 0x00E9}},
        {"two truncated sequences in a row", {0xE1, 0x80, 0xE1, 0x80}, {R, R}},
        // The path ends at its first NUL.
        {"bytes after a NUL", {'a', 'b', 0x00, 'c', 0xFF}, {U'a', U'b'}},
        {"NUL first", {0x00, 'a'}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The string is built from the byte vector, so a NUL inside a case is kept as data.
        std::string path(c.bytes.begin(), c.bytes.end());
        // The decoder takes a C string and stops at the first NUL. In the NUL cases that is the
        // embedded one, so the bytes after it are never decoded.
        path.push_back('\0');
        const std::string text = decode_path_text(path.c_str());
        const std::string expected = utf8(c.text);
        // The decoder's bytes are compared with the encoded expectation rather than code point by
        // code point.
        EXPECT_EQ(text, expected) << "got " << hex(text) << "\nwant " << hex(expected);
    }
}

}  // namespace
}  // namespace vorlane
