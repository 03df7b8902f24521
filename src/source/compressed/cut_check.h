// Whether a file can be cut into more than one partition, told from its
// headers before anything is decoded. A zstd file of a single frame cannot:
// a frame is decoded from its start only, so every partition would decode
// the frame up to its own end, and the file as a whole is read faster
// than its parts. Asked first, the question saves the one decoding pass an
// index of such a file would cost, only to be refused afterwards.
#pragma once

#include "source/compressed/compressed_file.h"

#include <variant>

namespace vorlane {

// False for a zstd file whose frames hold output in one frame only (a
// frame that records a content size of 0 holds none; one without its size
// may hold any), unless that frame records at most 1 byte: nothing to cut.
// True for every other file. Reads the frame and block headers of the
// first two frames at most.
std::variant<bool, SourceError> can_be_cut(const CompressedFile& file);

// The refusal of more than one partition of such a file, naming it.
SourceError cannot_be_cut(const CompressedFile& file);

}  // namespace vorlane
