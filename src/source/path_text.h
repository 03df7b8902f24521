// Path conversion: the caller's NUL-terminated bytes are read as UTF-8, each
// maximal ill-formed subsequence replaced by one U+FFFD (the substitution of
// maximal subparts the Unicode Standard recommends), then encoded as UTF-16
// for the wide file API. No normalisation, prefixing or length limit.
#pragma once

#include <string>
#include <string_view>

namespace vorlane {

// Steps 1-2: the bytes before the first NUL, decoded into well-formed UTF-8.
std::string decode_path_text(const char* path);

// Steps 3-4: well-formed UTF-8 text as UTF-16 with one trailing NUL (the
// terminator is part of the returned string's contents).
std::u16string encode_wide_path(std::string_view text);

// All four steps. Cannot fail.
std::u16string to_wide_path(const char* path);

}  // namespace vorlane
