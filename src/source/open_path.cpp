#include "source/open_path.h"

#include "platform/platform.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace vorlane {
namespace {

constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; }

platform::OsResult<platform::Handle> open_named(std::string_view path) {
    auto opened = platform::open_file(path);
    if (opened.ok() || !platform::is_not_found(opened.error)) return opened;
    // Callers that pass text with a broken sequence and rely on it being
    // replaced keep reaching the file under the replaced name.
    const std::string text = decode_path_text(std::string(path).c_str());
    if (text == path) return opened;
    return platform::open_file(text);
}

}  // namespace

std::variant<OpenedFile, SourceError> open_path(std::string_view path) {
    path = path.substr(0, path.find('\0'));
    auto opened = open_named(path);
    if (!opened.ok()) return SourceError::os(opened.error);
    platform::Handle file = std::move(opened.value);

    const auto size = platform::file_size(file);
    if (!size.ok()) return SourceError::os(size.error);
    if (size.value < 0) return SourceError::fixed(kSizeDoesNotFit);
    if (size.value == 0) {
        std::uint8_t byte = 0;
        const auto probe = platform::read_at(file, 0, &byte, 1);
        if (!probe.ok()) {
            if (platform::is_not_positional(probe.error))
                return SourceError::fixed(kSizeZeroNotPositional, probe.error);
            return SourceError::os(probe.error);
        }
        if (probe.value != 0) return SourceError::fixed(kSizeZeroHasContent);
    }
    return OpenedFile{std::move(file), static_cast<std::uint64_t>(size.value)};
}

std::string decode_path_text(const char* path) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(path);
    const std::size_t n = std::strlen(path);
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t lead = p[i];
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Expected length and the allowed range of the second byte, from the
        // table of well-formed UTF-8 byte sequences. Later bytes are always
        // 80..BF. The second-byte ranges exclude overlongs, surrogates and
        // code points above U+10FFFF.
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (in(lead, 0xC2, 0xDF))
            need = 2;
        else if (lead == 0xE0)
            need = 3, lo = 0xA0;
        else if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF))
            need = 3;
        else if (lead == 0xED)
            need = 3, hi = 0x9F;
        else if (lead == 0xF0)
            need = 4, lo = 0x90;
        else if (in(lead, 0xF1, 0xF3))
            need = 4;
        else if (lead == 0xF4)
            need = 4, hi = 0x8F;

        if (need == 0) {  // 80..C1 and F5..FF never start a sequence
            out += kReplacementUtf8;
            ++i;
            continue;
        }
        // Take continuation bytes while they fit; the bytes taken so far form
        // the maximal subpart that one U+FFFD replaces if the run breaks.
        std::size_t len = 1;
        while (len < need && i + len < n) {
            const std::uint8_t b = p[i + len];
            const bool ok = len == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
            if (!ok) break;
            ++len;
        }
        if (len == need)
            out.append(path + i, len);
        else
            out += kReplacementUtf8;
        i += len;
    }
    return out;
}

}  // namespace vorlane
