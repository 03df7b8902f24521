// Path text: the caller's NUL-terminated bytes read as UTF-8, each maximal
// ill-formed subsequence replaced by one U+FFFD (the substitution of maximal
// subparts the Unicode Standard recommends). No normalisation, prefixing or
// length limit. Used as the fallback name when no file has the exact bytes
// (open_path.h); a platform whose file API takes UTF-16 would encode this
// text.
#pragma once

#include <string>

namespace vorlane {

// The bytes before the first NUL, decoded into well-formed UTF-8. Cannot
// fail.
std::string decode_path_text(const char* path);

}  // namespace vorlane
