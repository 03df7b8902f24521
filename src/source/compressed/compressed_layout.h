// A compressed file's layout (resume points and uncompressed length), from
// wherever it is known: the headers of BGZF blocks and zstd frames that
// record their sizes, or else the index.
#pragma once

#include "source/compressed/compressed_file.h"
#include "source/compressed/compressed_index.h"
#include "source/compressed/resume_point.h"

#include <optional>
#include <variant>

namespace vorlane {

// What the layout cost: system reads of headers (the index is given).
struct LayoutCost {
    std::uint64_t header_reads = 0;
};

// For a plain file, one point at (0, 0) and the file's length. For BGZF, a
// point at every block with output, from the headers; an index, if given,
// is not needed and not read. For zstd, a point at every frame from the
// headers when every frame records its content size, else from the index.
// For gzip, from the index. An index is first checked against the file
// (check_index_matches). Without the index a file needs, fails saying so.
std::variant<CompressedLayout, SourceError> describe_layout(const CompressedFile& file,
                                                            const CompressedIndex* index,
                                                            LayoutCost* cost = nullptr);

// Whether planning `file` needs an index: gzip always, zstd when a frame
// lacks its content size (found from the headers).
std::variant<bool, SourceError> needs_index(const CompressedFile& file);

}  // namespace vorlane
