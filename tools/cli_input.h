/* The input file of plan, chunk and run: opened and checked once, planned
 * by the library, and, when compressed, decoded part by part. */
#ifndef VORLANE_CLI_INPUT_H
#define VORLANE_CLI_INPUT_H

#include "cli.h"

/* ---- Opening (cli_open.c) ------------------------------------------------ */

/* A file opened for planning: our own descriptor, and the library's handle
 * on the same file (not merely the same path). */
typedef struct Input {
    const char *name;   /* as given, for messages and workers */
    int fd;
    char handle_path[64]; /* a path naming exactly `fd` for the library */
    uint64_t length;
    MappedFile *handle; /* NULL until input_map */
    const uint8_t *base;
    /* A compressed input (input_detect) is planned in its output: `parts`
     * hold its plan, `length` becomes its output's length once planned. */
    int format_known;
    int32_t format; /* VORLANE_FORMAT_* */
    int needs_index;
    uint8_t *index; /* its index, when it needs one */
    uint64_t index_len;
    int index_from_cache;
    CompressedRange *parts;
    uint64_t part_count;
    /* With --header, the first bytes of a compressed input's output that go
     * before every part but the first (input_compressed_header). */
    uint8_t *header;
    uint64_t header_len;
} Input;

/* Opens `name` and refuses what cannot be planned (standard input, pipes,
 * FIFOs, sockets, terminals, directories, pseudo-files that report no size).
 * The name resolves as in the library: when no file has the exact bytes, a
 * name that is not UTF-8 opens with its ill-formed sequences replaced by
 * U+FFFD. Returns 0 or an exit status after complaining. */
int input_open(Input *in, const char *name);

/* The path under which the library opens exactly this input. */
const char *input_library_path(const Input *in);

/* The library's message for the input's last failed call, naming the file
 * as the user gave it. */
const char *input_message(const Input *in);

/* ---- Planning it (cli_input.c) -------------------------------------------- */

/* Opens the library's handle on the input and takes a view of its whole
 * mapping (`base`, `length`). Returns 0 or an exit status after
 * complaining. */
int input_map(Input *in);

/* Plans the mapped input; returns the chunk count, or UINT64_MAX after
 * complaining. */
uint64_t input_plan(Input *in, const Planning *p);

/* Offsets of chunk `index` of the current plan. Returns 0, or an exit
 * status after complaining. */
int input_chunk(const Input *in, uint64_t index, ByteRange *out);

void input_close(Input *in);

/* ---- Compressed inputs (cli_compressed.c) --------------------------------- */

/* Tells whether the input is compressed (gzip, BGZF, zstd; xz, bzip2, lz4
 * and zip are refused by name). Returns 0 or an exit status after
 * complaining. */
int input_detect(Input *in);

/* input_detect for a read of a range of the output: a zstd file whose
 * frames lack their sizes then needs its index too, which alone shows
 * where the frame before the range starts. */
int input_detect_range(Input *in);

/* Plans a compressed input in its output (by partitions only); returns the
 * part count, or UINT64_MAX after complaining. */
uint64_t input_plan_compressed(Input *in, const Planning *p);

/* Decodes one part of a compressed input (a row of its plan, or any range
 * of its output: resume_at 0 with skip = start) into `fd`. Returns 0, the
 * errno of a failed write, or -1 after complaining (damaged data). */
int input_write_compressed(const Input *in, const CompressedRange *part, int fd);

/* Appends bytes [0, len) of a compressed input's output to `out`.
 * Returns 0, or an exit status after complaining. */
int input_decode_front(const Input *in, uint64_t len, Bytes *out);

/* ---- Compressed files' indexes (cli_index.c) ------------------------------ */

/* Loads the index of a compressed input that needs one from the cache
 * folder of `p` (keyed by the file's device, inode, size and modification
 * time), or with `fresh` (or on a miss) builds it in one pass, with its
 * progress on a terminal, and stores it there. Returns 0 or an exit status
 * after complaining. */
int input_load_index(Input *in, const Planning *p, int fresh);

/* ---- Header records (cli_header.c) ---------------------------------------- */

/* Where the first `records` records of data[0..len) (a file's or a
 * stream's first bytes) end, by the rule of `p` (with --csv, records that
 * hold a row, the blank and comment lines before them going with them);
 * `len` when it has fewer. */
uint64_t header_end(const uint8_t *data, uint64_t len, const Planning *p, uint64_t records);

/* The header of a compressed input, found as header_end finds it in the
 * output decoded from the start, into in->header: at most its first
 * `limit` bytes (what a part starting at `limit` is given, or the whole
 * output's length). input_write_compressed then writes it before every
 * part that starts after the output's start. Returns 0 or an exit status
 * after complaining. */
int input_compressed_header(Input *in, const Planning *p, uint64_t records, uint64_t limit);

#endif /* VORLANE_CLI_INPUT_H */
