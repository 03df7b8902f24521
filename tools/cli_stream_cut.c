/* Where a block of a stream may end: just after a record end at or after
 * the block's size, by the rule the records of a file are cut by. A block
 * always starts just after a record end (or at the stream's start), so the
 * record rules need nothing from the blocks before it. */
#define _GNU_SOURCE

#include "cli_run.h"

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
