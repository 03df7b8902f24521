/* Where a block of a stream may end: just after a record end at or after
 * the block's size, by the rule the records of a file are cut by. A block
 * always starts just after a record end (or at the stream's start), so the
 * record rules need nothing from the blocks before it. Nothing here reads
 * or keeps anything: the bytes come in, an offset goes out. */
#define _GNU_SOURCE

#include "cli_stream.h"

#include <string.h>

uint64_t stream_record_end(const Planning *p, const uint8_t *data, uint64_t len, uint64_t from,
                           int at_stream_start) {
    if (from >= len) return 0;
    if (p->csv_typed != NULL && p->csv_parity) {
        /* Quote parity needs every byte from the block's start, and the
         * library gives the last record end of a buffer: asked of a prefix
         * a little past `from`, that is a record end close after it. */
        uint64_t first_past = from / 8 < 256 ? 256 : from / 8 > 65536 ? 65536 : from / 8;
        for (uint64_t past = first_past;; past *= 2) {
            uint64_t upto = len - from > past ? from + past : len;
            uint64_t last = 0;
            if (vorlane_csv_record_ends(data, upto, p->quote, NULL, &last) != 0) return 0;
            if (last > from) return last;
            if (upto == len) return 0;
        }
    }
    if (p->csv_typed != NULL) {
        uint64_t end = 0;
        if (vorlane_csv_dialect_record_end_from(data, len, &p->dialect, from, at_stream_start,
                                                &end) != 0)
            return 0;
        return end;
    }
    if (p->delimiter_len == 1) {
        const uint8_t *found = memchr(data + from, p->delimiter[0], len - from);
        return found != NULL ? (uint64_t)(found - data) + 1 : 0;
    }
    /* A pattern that ends at or after `from` may start before it. */
    uint64_t back = p->delimiter_len - 1;
    uint64_t at = from > back ? from - back : 0;
    const uint8_t *found = memmem(data + at, len - at, p->delimiter, p->delimiter_len);
    return found != NULL ? (uint64_t)(found - data) + p->delimiter_len : 0;
}

uint64_t block_first_look(const Planning *p, uint64_t block_bytes, uint64_t cut_at) {
    if (p->csv_typed == NULL) return cut_at;
    /* An eighth of a block past its size holds a record end but for rare
     * long records, and costs a small block no more than that. */
    uint64_t step = block_bytes / 8;
    if (step > SEEK_STEP_BYTES) step = SEEK_STEP_BYTES;
    if (step < 256) step = 256;
    return cut_at + step;
}

uint64_t block_cut(const Planning *p, const Block *f, uint64_t block_bytes, uint64_t cut_at,
                   uint64_t *retry_at, uint64_t header_len, int at_end) {
    const int first = f->start == 0;
    /* The first block holds the whole header, however long. */
    uint64_t from = cut_at - 1;
    if (first && header_len > block_bytes) from = header_len - 1;
    uint64_t end = 0;
    const uint64_t held = f->held;
    if (f->len > from && f->len >= *retry_at) {
        uint64_t look_from = p->csv_typed != NULL || *retry_at <= from ? from : *retry_at - 1;
        /* Holding stops a stretch before the block's size: the end is
         * looked for in memory. */
        if (look_from < held) look_from = held;
        end = stream_record_end(p, f->data, f->len - held, look_from - held, first);
        if (end != 0) end += held;
        if (end == 0) {
            /* A CSV rule reads the block again from its start: looking
             * again only once the bytes past the size have doubled keeps
             * a long record's cost linear. */
            uint64_t past = f->len - block_bytes;
            *retry_at = p->csv_typed != NULL
                            ? f->len + (past > SEEK_STEP_BYTES ? past : SEEK_STEP_BYTES)
                            : f->len + 1;
        }
    }
    if (end == 0 && at_end) end = f->len; /* the last block takes what is left */
    return end;
}

uint64_t block_stretch(uint64_t block_bytes) {
    return block_bytes / 4 < SEEK_STEP_BYTES ? block_bytes / 4 : SEEK_STEP_BYTES;
}
