/*
 * vorlane: cut large files into delimiter-aligned byte ranges.
 *
 * Rules of the interface
 * ----------------------
 * - Ownership. A handle returned by vorlane_open belongs to the caller until
 *   vorlane_free. The handle owns the file, its read-only mapping and the
 *   current chunk plan. A ChunkView borrows the mapping: its pointer stays
 *   valid until vorlane_free, also after the plan has been replaced.
 * - Failure. Every fallible call reports failure through its result (0 for
 *   counts, -1 for statuses, NULL for handles) and leaves a message in the
 *   calling thread's error text, read with vorlane_last_error. A count of 0
 *   with no error text means "nothing to plan" (an empty file), not failure.
 *   A failed call changes nothing but the error text.
 * - Threads. The library starts no threads. Each thread has its own error
 *   text. vorlane_get_chunk calls on one handle may overlap each other; a
 *   planning call or vorlane_free must not overlap any other call on the same
 *   handle. Different handles are independent. vorlane_plan_partition_ranges
 *   holds no shared state and may run on any thread at any time.
 * - No exception, signal handler or output on stdout/stderr ever comes out of
 *   the library. An internal fault is reported as the message
 *   "internal error: panic in <entry point>" plus the failure value.
 *
 * Caveats
 * -------
 * - Linux has no sharing modes: another process may write or truncate a file
 *   while a handle maps it. Reading a page of a mapping past the file's new
 *   end raises SIGBUS in the host, as with any memory-mapped reader. Plan
 *   over files that are not being rewritten.
 */
#ifndef VORLANE_H
#define VORLANE_H

#include <stddef.h>
#include <stdint.h>

#if defined(VORLANE_BUILDING_LIBRARY) && defined(__GNUC__)
#define VORLANE_API __attribute__((visibility("default")))
#else
#define VORLANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** A chunk returned by vorlane_get_chunk: a pointer into the handle's
 *  read-only mapping and the chunk's length in bytes (16 bytes in all). */
typedef struct ChunkView {
    const uint8_t *data;
    uint64_t len;
} ChunkView;

/** A half-open byte range [start, end) of a file (16 bytes in all). */
typedef struct ByteRange {
    uint64_t start;
    uint64_t end;
} ByteRange;

/** Opaque handle: an open, mapped file and its current chunk plan. */
typedef struct MappedFile MappedFile;

/* ---- Version ------------------------------------------------------------ */

/** Returns the interface version, 0x10005 (65541). Never fails; does not
 *  touch the error text.
 *
 *  The value reads as 0x00MMmmpp: major version in bits 16 to 31 (1), minor
 *  in bits 8 to 15 (0), patch in bits 0 to 7 (5). A host written for major
 *  version M works with any library whose version >> 16 equals M. */
VORLANE_API uint32_t vorlane_abi_version(void);

/** Returns the capability mask, 0xFF (255). Never fails; does not touch the
 *  error text.
 *
 *  Each set bit announces a feature; this version sets the eight low bits,
 *  which together stand for every function declared in this header. Bits
 *  8 to 31 are clear and reserved for later additions: test for the bits
 *  you need with (vorlane_capabilities() & bits) == bits. */
VORLANE_API uint32_t vorlane_capabilities(void);

/* ---- Errors ------------------------------------------------------------- */

/** Returns the calling thread's error text, or NULL when it is empty.
 *
 *  The text is set by the last failed call of this thread and cleared by the
 *  next call of any function below that says "clears the error text".
 *  vorlane_abi_version, vorlane_capabilities, vorlane_free and this function
 *  leave it unchanged. The pointer is the same for every call on one thread,
 *  points to at most 255 bytes of text and a NUL, belongs to the library
 *  (never free it) and must not be used after the thread has ended. */
VORLANE_API const char *vorlane_last_error(void);

/* ---- Handle life -------------------------------------------------------- */

/** Opens a file read-only and maps it whole. Clears the error text.
 *
 *  [in] path  NUL-terminated path. The bytes are opened as given (Linux
 *             file names are bytes); only when no file has that exact name
 *             and the path is not well-formed UTF-8, the path with each
 *             ill-formed sequence replaced by U+FFFD is opened instead.
 *
 *  Returns a new handle with no plan, or NULL on failure with one of:
 *    "path is null"
 *    "failed to open or map file"   (missing file, directory, no access, ...)
 *    "file reports size 0 but has content"   (a /proc file, a device)
 *    "file reports size 0 and cannot be read at an offset"   (a pipe, ...)
 *    "internal error: panic in vorlane_open"
 *  A file that reports size 0 is probed with a one-byte positional read,
 *  which consumes nothing: only when it reads nothing is the file empty.
 *  An empty file opens successfully and holds no file descriptor. A failed
 *  open leaves nothing open. */
VORLANE_API MappedFile *vorlane_open(const char *path);

/** Releases a handle: unmaps the file, closes it and frees the plan.
 *  [in] handle  a handle from vorlane_open, or NULL (ignored).
 *  Reports nothing and leaves the error text unchanged. The handle and every
 *  ChunkView taken from it must not be used afterwards. */
VORLANE_API void vorlane_free(MappedFile *handle);

/* ---- Planning on a handle ----------------------------------------------- */
/* Each planning call replaces the handle's plan only when it succeeds: a
 * failed call leaves the previous plan, and its chunks, in place. */

/** Plans chunks of exactly chunk_size bytes; the last one holds the rest.
 *  Clears the error text.
 *
 *  [in] handle      the handle
 *  [in] chunk_size  bytes per chunk; 0 is taken as 1. Never rejected.
 *
 *  Returns the chunk count: ceil(file length / chunk_size), 0 for an empty
 *  file (no error text). Constant time; reads no file bytes.
 *  On failure returns 0 with:
 *    "handle is null"
 *    "internal error: panic in vorlane_scan_fixed" */
VORLANE_API uint64_t vorlane_scan_fixed(MappedFile *handle, uint64_t chunk_size);

/** Same as vorlane_scan_chunks_ex with delimiter 0x0A (line feed): same
 *  results and messages, including the fence text
 *  "internal error: panic in vorlane_scan_chunks". */
VORLANE_API uint64_t vorlane_scan_chunks(MappedFile *handle, uint64_t target_size);

/** Plans consecutive chunks that each skip target_size bytes and then run to
 *  just after the next delimiter byte. Clears the error text.
 *
 *  [in] handle       the handle
 *  [in] target_size  bytes passed over at the start of each chunk before the
 *                    delimiter search begins; 0 is taken as 1. Never rejected.
 *  [in] delimiter    the delimiter byte
 *
 *  Every chunk but the last is longer than target_size and ends with the
 *  delimiter; the last ends at the end of the file. Returns the chunk count,
 *  0 for an empty file (no error text). On failure returns 0 with:
 *    "handle is null"
 *    "internal error: panic in vorlane_scan_chunks" */
VORLANE_API uint64_t vorlane_scan_chunks_ex(MappedFile *handle, uint64_t target_size,
                                            uint8_t delimiter);

/** Like vorlane_scan_chunks_ex with a delimiter pattern of delimiter_len
 *  bytes. The search starts target_size bytes into each chunk; an
 *  occurrence that begins before that point is never used. Clears the error
 *  text. The pattern is only read during the call.
 *
 *  Returns the chunk count, 0 for an empty file (no error text). On failure
 *  returns 0 with the first of, in this order:
 *    "handle is null"
 *    "delimiter_len must be > 0"
 *    "delimiter is null"
 *    "delimiter_len exceeds supported range"   (delimiter_len > 2^63 - 1)
 *  or "internal error: panic in vorlane_scan_chunks_pattern". */
VORLANE_API uint64_t vorlane_scan_chunks_pattern(MappedFile *handle, uint64_t target_size,
                                                 const uint8_t *delimiter,
                                                 uint64_t delimiter_len);

/** Plans requested_partitions nearly equal partitions whose boundaries fall
 *  just after a delimiter byte. Clears the error text.
 *
 *  [in] handle                the handle
 *  [in] requested_partitions  partitions wanted, at least 1; the result has
 *                             at most min(requested_partitions, file length)
 *  [in] delimiter             the delimiter byte
 *
 *  Split target i is floor(i * length / count); each boundary is the target
 *  itself when the byte before it is the delimiter, else just after the next
 *  delimiter. A record longer than a partition swallows the targets inside
 *  it, so fewer partitions may come back. Returns the partition count, 0 for
 *  an empty file (no error text, checked before requested_partitions).
 *  On failure returns 0 with the first of, in this order:
 *    "handle is null"
 *    "requested_partitions must be > 0"
 *  or "internal error: panic in vorlane_partition_records". */
VORLANE_API uint64_t vorlane_partition_records(MappedFile *handle,
                                               uint64_t requested_partitions,
                                               uint8_t delimiter);

/** Like vorlane_partition_records with a delimiter pattern. A boundary is
 *  the target itself when the delimiter_len bytes before it are the pattern;
 *  an occurrence straddling a target is not used. Clears the error text.
 *
 *  Returns the partition count, 0 for an empty file (no error text; checked
 *  after the delimiter checks and before requested_partitions). On failure
 *  returns 0 with the first of, in this order:
 *    "handle is null"
 *    "delimiter_len must be > 0"
 *    "delimiter is null"
 *    "delimiter_len exceeds supported range"
 *    "requested_partitions must be > 0"
 *  or "internal error: panic in vorlane_partition_records_pattern". */
VORLANE_API uint64_t vorlane_partition_records_pattern(MappedFile *handle,
                                                       uint64_t requested_partitions,
                                                       const uint8_t *delimiter,
                                                       uint64_t delimiter_len);

/* ---- Chunk lookup ------------------------------------------------------- */

/** Fills out_chunk with chunk `index` of the handle's current plan.
 *  Clears the error text. Any number of threads may call this on one handle
 *  at once (but not while a planning call or vorlane_free runs on it).
 *
 *  [in]  handle     the handle
 *  [in]  index      chunk number, from 0
 *  [out] out_chunk  receives a pointer into the mapping and a length; the
 *                   pointer stays valid until vorlane_free
 *
 *  Returns 0, or -1 with out_chunk untouched and the first of:
 *    "handle is null"
 *    "out_chunk is null"
 *    "chunk index out of bounds"    (no plan, or index >= chunk count)
 *    "internal error: fixed chunk bounds overflow"
 *    "internal error: panic in vorlane_get_chunk" */
VORLANE_API int32_t vorlane_get_chunk(const MappedFile *handle, uint64_t index,
                                      ChunkView *out_chunk);

/* ---- Path-based planning ------------------------------------------------ */

/** Plans delimiter-aligned partitions straight from a path, reading only
 *  small windows around each split point, and writes them to the caller's
 *  array. Needs no handle and keeps nothing open after it returns. Clears
 *  the error text. Gives the same ranges as
 *  vorlane_partition_records_pattern on the same file.
 *
 *  [in]  path                  NUL-terminated path, opened as vorlane_open
 *                              opens it
 *  [in]  requested_partitions  partitions wanted, at least 1
 *  [in]  delimiter             the delimiter pattern
 *  [in]  delimiter_len         its length, 1 to 2^63 - 1
 *  [in]  source_mode           0 (mmap: map the file whole), 1 (windowed:
 *                              map one view of at least window_bytes at a
 *                              time),
 *                              2 (pread: positional reads)
 *  [in]  window_bytes          view size for mode 1, at least 65536;
 *                              ignored by modes 0 and 2
 *  [out] out_ranges            array of `capacity` entries; may be NULL when
 *                              capacity is 0. Entries past the count are
 *                              never written.
 *  [in]  capacity              entries out_ranges holds
 *  [out] out_count             receives the number of ranges
 *
 *  Returns
 *     0  success: *out_count = n, out_ranges[0..n-1] written, no error text;
 *    -2  n > capacity: *out_count = n, out_ranges untouched, no error text.
 *        Call first with capacity 0 to learn n, then again with n entries.
 *    -1  failure: *out_count and out_ranges untouched; the error text is the
 *        first failing check, in this order:
 *          "path is null"
 *          "delimiter_len must be > 0"
 *          "delimiter is null"
 *          "delimiter_len exceeds supported range"
 *          "out_count is null"
 *          "out_ranges is null with non-zero capacity"
 *          "requested_partitions must be > 0"
 *          "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)"
 *        or "range planning failed: " followed by one of
 *          "window_bytes must be at least 64 KiB"   (mode 1)
 *          "failed to open or map file"             (mode 0)
 *          "file size does not fit in usize"        (modes 1 and 2)
 *          "file reports size 0 but has content"    (every mode)
 *          "file reports size 0 and cannot be read at an offset"
 *                                                   (every mode)
 *          the system's message, " (os error N)"    (modes 1 and 2, e.g.
 *          "No such file or directory (os error 2)")
 *        (cut to 255 bytes), or
 *          "internal error: panic in vorlane_plan_partition_ranges". */
VORLANE_API int32_t vorlane_plan_partition_ranges(const char *path,
                                                  uint64_t requested_partitions,
                                                  const uint8_t *delimiter,
                                                  uint64_t delimiter_len,
                                                  int32_t source_mode,
                                                  uint64_t window_bytes,
                                                  ByteRange *out_ranges,
                                                  uint64_t capacity,
                                                  uint64_t *out_count);

/* ---- CSV partitioning (since 1.1.0) --------------------------------------- */
/* CSV files may hold line feeds inside quoted fields, which end no record.
 * These calls cut only at record ends: a line feed at offset p ends a record
 * when the bytes before p hold an even number of quote bytes (RFC 4180
 * quoting: a doubled quote counts twice; a CRLF record ends at its line
 * feed). Split targets, skipping and the last partition are those of
 * vorlane_partition_records, so a file without quote bytes partitions
 * exactly as vorlane_partition_records(handle, n, '\n'), and an unclosed
 * quote makes the rest of the file one partition. Whether a line feed ends a
 * record depends on every byte before it: these calls read the file once,
 * front to back, up to the last boundary (a memory-speed count of quote
 * bytes), where the other planners read only near each target. They are
 * available whatever vorlane_abi_version and vorlane_capabilities say; their
 * values did not change. */

/** Plans requested_partitions nearly equal partitions of the handle's file
 *  whose boundaries fall only at CSV record ends. Clears the error text.
 *
 *  [in] handle                the handle
 *  [in] requested_partitions  partitions wanted, at least 1; the result has
 *                             at most min(requested_partitions, file length)
 *  [in] quote                 the quote byte, usually '"' (0x22)
 *
 *  Split target i is floor(i * length / count); its boundary is one past the
 *  first record end at or after offset target - 1. A target at or before the
 *  previous boundary is skipped; when no record end follows a target, the
 *  rest of the file is the last partition. Reads every byte up to the last
 *  boundary once, in order (none for requested_partitions 1). Returns the
 *  partition count, 0 for an empty file (no error text, checked before
 *  requested_partitions). The plan is replaced only on success. On failure
 *  returns 0 with the first of, in this order:
 *    "handle is null"
 *    "requested_partitions must be > 0"
 *  or "internal error: panic in vorlane_partition_csv". */
VORLANE_API uint64_t vorlane_partition_csv(MappedFile *handle, uint64_t requested_partitions,
                                           uint8_t quote);

/** Plans the partitions of vorlane_partition_csv straight from a path and
 *  writes them to the caller's array. Needs no handle and keeps nothing open
 *  after it returns. Clears the error text. Gives the same ranges as
 *  vorlane_partition_csv on the same file, in every source mode.
 *
 *  Modes 1 and 2 read the file front to back in windows of 1 MiB, with the
 *  system's sequential read-ahead, and stop after the last boundary: mode 1
 *  reads each window in place from its mapped view, mode 2 through one
 *  buffer, so memory stays near 1 MiB whatever the file's size. Mode 0 maps
 *  the file whole and reads it in place.
 *
 *  [in]  path                  NUL-terminated UTF-8 path
 *  [in]  requested_partitions  partitions wanted, at least 1
 *  [in]  quote                 the quote byte, usually '"' (0x22)
 *  [in]  source_mode           0 (mmap), 1 (windowed), 2 (pread)
 *  [in]  window_bytes          view size for mode 1, at least 65536;
 *                              ignored by modes 0 and 2
 *  [out] out_ranges            array of `capacity` entries; may be NULL when
 *                              capacity is 0. Entries past the count are
 *                              never written.
 *  [in]  capacity              entries out_ranges holds
 *  [out] out_count             receives the number of ranges
 *
 *  Returns
 *     0  success: *out_count = n, out_ranges[0..n-1] written, no error text;
 *    -2  n > capacity: *out_count = n, out_ranges untouched, no error text.
 *    -1  failure: *out_count and out_ranges untouched; the error text is the
 *        first failing check, in this order:
 *          "path is null"
 *          "out_count is null"
 *          "out_ranges is null with non-zero capacity"
 *          "requested_partitions must be > 0"
 *          "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)"
 *        or "range planning failed: " followed by one of the texts of
 *        vorlane_plan_partition_ranges (cut to 255 bytes), or
 *          "internal error: panic in vorlane_plan_csv_ranges". */
VORLANE_API int32_t vorlane_plan_csv_ranges(const char *path, uint64_t requested_partitions,
                                            uint8_t quote, int32_t source_mode,
                                            uint64_t window_bytes, ByteRange *out_ranges,
                                            uint64_t capacity, uint64_t *out_count);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VORLANE_H */
