// The latest point at or before an output offset where decoding can start.
//
// A range may name an earlier point than it needs: a host that knows only a
// range's offsets (`chunk --range`, a worker reading its own range) names
// the file's start, and would otherwise decode everything before the range.
// Any point at or before the range's start gives the same bytes, so a read
// takes the latest one the file shows without decoding: a checkpoint or
// frame of the index, or a BGZF block or sized zstd frame from the headers.
#pragma once

#include "source/compressed/compressed_file.h"
#include "source/compressed/compressed_index.h"
#include "source/compressed/resume_point.h"

#include <cstdint>
#include <variant>

namespace vorlane {

// `given` is a point decoding can start at (a unit start, or a checkpoint
// of `index`) at or before output offset `target`; `index`, when not null,
// has been checked against the file. Returns the latest point at or before
// `target`, never one before `given`: from the index for gzip and zstd; else
// for BGZF and zstd from the unit headers, read from `given` on to the unit
// holding `target` and no further (a zstd walk stops at a frame without its
// content size, which it can still start at). A gzip file without its index
// shows no point but its first member. Damage in the headers read fails,
// naming the file and the compressed offset.
std::variant<ResumePoint, SourceError> latest_resume_point(const CompressedFile& file,
                                                           const CompressedIndex* index,
                                                           const ResumePoint& given, std::uint64_t target);

}  // namespace vorlane
