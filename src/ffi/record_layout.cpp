// The records cross the boundary by value and are copied straight out of
// the library's own types, so their layout is checked here, where the
// library is built, and not in every consumer's build.
#include "common/byte_range.h"

#include <vorlane.h>

#include <cstddef>

static_assert(sizeof(::ByteRange) == 16, "ByteRange is two 64-bit offsets");
static_assert(offsetof(::ByteRange, start) == 0 && offsetof(::ByteRange, end) == 8);
static_assert(sizeof(vorlane::ByteRange) == sizeof(::ByteRange) &&
                  offsetof(vorlane::ByteRange, start) == offsetof(::ByteRange, start) &&
                  offsetof(vorlane::ByteRange, end) == offsetof(::ByteRange, end),
              "range lists are copied out with memcpy");

static_assert(offsetof(ChunkView, data) == 0);
static_assert(offsetof(ChunkView, len) == sizeof(void*) || offsetof(ChunkView, len) == 8,
              "ChunkView is a pointer and a 64-bit length");
static_assert(sizeof(void*) != 8 || sizeof(ChunkView) == 16, "ChunkView is 16 bytes on 64-bit");
