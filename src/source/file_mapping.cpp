#include "source/file_mapping.h"

#include "platform/platform.h"
#include "source/open_path.h"

namespace vorlane {

std::variant<FileMapping, SourceError> map_whole_file(std::string_view path) {
    // One text for every way a file fails to open or map, with the number
    // of the system call that failed behind it.
    const auto failed = [](int error_number) { return SourceError::fixed(kFailedToOpenOrMap, error_number); };
    auto opened = open_path(path);
    if (auto* error = std::get_if<SourceError>(&opened)) {
        const bool probed = !error->is_os() && (error->display() == kSizeZeroHasContent ||
                                                error->display() == kSizeZeroNotPositional);
        return probed ? *error : failed(error->error_number());
    }
    OpenedFile& file = std::get<OpenedFile>(opened);
    if (file.length == 0) return FileMapping();

    auto mapping = platform::create_mapping(file.file);
    if (!mapping.ok()) return failed(mapping.error);
    auto view = platform::map_view(mapping.value, 0, file.length);
    if (!view.ok()) return failed(view.error);
    return FileMapping(std::move(file.file), std::move(mapping.value), std::move(view.value));
}

}  // namespace vorlane
