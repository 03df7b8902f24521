#include "source/open_path.h"

#include "platform/platform.h"
#include "source/path_text.h"

#include <string>

namespace vorlane {
namespace {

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

}  // namespace vorlane
