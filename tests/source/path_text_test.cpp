// Path conversion: UTF-8 bytes to a NUL-terminated UTF-16 path, each maximal
// ill-formed subpart replaced by one U+FFFD.
#include "source/path_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vorlane {
namespace {

struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;  // the path, without its terminator
    std::vector<char16_t> wide;       // expected, without its terminator
};

constexpr char16_t R = 0xFFFD;

std::string hex(const std::u16string& s) {
    std::string out;
    char buf[8];
    for (const char16_t c : s) {
        std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
        out += buf;
    }
    return out;
}

TEST(PathText, ToWidePath) {
    const std::vector<Case> cases = {
        {"empty path", {}, {}},
        {"ASCII", {'/', 't', 'm', 'p', '/', 'a'}, {u'/', u't', u'm', u'p', u'/', u'a'}},
        // Valid sequences of every length pass through, including the edges
        // of each length's range and a character that needs a surrogate pair.
        {"two-byte", {0xC3, 0xA9}, {0x00E9}},
        {"smallest two-byte", {0xC2, 0x80}, {0x0080}},
        {"three-byte", {0xE2, 0x82, 0xAC}, {0x20AC}},
        {"smallest three-byte", {0xE0, 0xA0, 0x80}, {0x0800}},
        {"last before the surrogates", {0xED, 0x9F, 0xBF}, {0xD7FF}},
        {"first after the surrogates", {0xEE, 0x80, 0x80}, {0xE000}},
        {"U+FFFD itself", {0xEF, 0xBF, 0xBD}, {R}},
        {"four-byte as a surrogate pair", {0xF0, 0x9F, 0x98, 0x80}, {0xD83D, 0xDE00}},
        {"smallest four-byte", {0xF0, 0x90, 0x80, 0x80}, {0xD800, 0xDC00}},
        {"largest code point", {0xF4, 0x8F, 0xBF, 0xBF}, {0xDBFF, 0xDFFF}},
        {"mixed", {'a', 0xC3, 0xA9, '/', 0xF0, 0x9F, 0x98, 0x80, 'z'}, {u'a', 0x00E9, u'/', 0xD83D, 0xDE00, u'z'}},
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
        {"FE and FF", {0xFE, 'a', 0xFF}, {R, u'a', R}},
        {"lone continuation bytes", {0x80, 0xBF, 'x'}, {R, R, u'x'}},
        // A valid prefix cut short is one U+FFFD, whatever ends it.
        {"truncated two-byte at the end", {'a', 0xC3}, {u'a', R}},
        {"truncated three-byte at the end", {'a', 0xE2, 0x82}, {u'a', R}},
        {"truncated four-byte at the end", {'a', 0xF0, 0x9F, 0x98}, {u'a', R}},
        {"truncated three-byte before ASCII", {0xE2, 0x82, 'b'}, {R, u'b'}},
        {"truncated four-byte before a lead", {0xF0, 0x9F, 0xC3, 0xA9}, {R, 0x00E9}},
        {"two truncated sequences in a row", {0xE1, 0x80, 0xE1, 0x80}, {R, R}},
        // The path ends at its first NUL.
        {"bytes after a NUL", {'a', 'b', 0x00, 'c', 0xFF}, {u'a', u'b'}},
        {"NUL first", {0x00, 'a'}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path(c.bytes.begin(), c.bytes.end());
        path.push_back('\0');
        const std::u16string wide = to_wide_path(path.c_str());

        std::u16string expected(c.wide.begin(), c.wide.end());
        expected.push_back(u'\0');
        EXPECT_EQ(wide, expected) << "got " << hex(wide) << "\nwant " << hex(expected);
        // Exactly one terminator, at the end.
        ASSERT_FALSE(wide.empty());
        EXPECT_EQ(wide.find(u'\0'), wide.size() - 1);
    }
}

}  // namespace
}  // namespace vorlane
