/*
 * Opens a path through the byte source its read mode names; widen turns each source's own
 * pointer-or-error result into the common OpenedSource.
 */
#include "source/open_source.h"

#include "source/mmap_source.h"
#include "source/pread_source.h"
#include "source/windowed_source.h"

namespace vorlane {

namespace {

template <class Source>
OpenedSource widen(std::variant<std::unique_ptr<Source>, SourceError> opened) {
    if (auto* error = std::get_if<SourceError>(&opened)) return *error;
    return std::unique_ptr<ByteSource>(std::move(std::get<std::unique_ptr<Source>>(opened)));
}

}  // namespace

OpenedSource open_source(SourceMode mode, const char* path, std::uint64_t window_bytes) {
    switch (mode) {
        case SourceMode::kMmap: return widen(MmapSource::open(path));
        case SourceMode::kWindowed: return widen(WindowedSource::open(path, window_bytes));
        case SourceMode::kPread: break;
    }
    // Reached by kPread and by any mode value outside the enum, so an unknown number reads
    // positionally.
    return widen(PreadSource::open(path));
}

}  // namespace vorlane
