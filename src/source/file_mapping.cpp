#include "source/file_mapping.h"

#include "platform/platform.h"
#include "source/open_path.h"

namespace vorlane {

std::variant<FileMapping, SourceError> map_whole_file(std::string_view path) {
    const SourceError failed = SourceError::fixed(kFailedToOpenOrMap);
    auto opened = open_path(path);
    if (auto* error = std::get_if<SourceError>(&opened)) {
        const bool probed = *error == SourceError::fixed(kSizeZeroHasContent) ||
                            *error == SourceError::fixed(kSizeZeroNotPositional);
        return probed ? *error : failed;
    }
    OpenedFile& file = std::get<OpenedFile>(opened);
    if (file.length == 0) return FileMapping();

    auto mapping = platform::create_mapping(file.file);
    if (!mapping.ok()) return failed;
    auto view = platform::map_view(mapping.value, 0, file.length);
    if (!view.ok()) return failed;
    return FileMapping(std::move(file.file), std::move(mapping.value), std::move(view.value));
}

}  // namespace vorlane
