/* The header that `run --header` puts first on every worker's input and
 * `chunk --header` before its chunk: the file's first records, found by the
 * rule the file is planned by.
 *
 * This is the command's copy of the reader's header rule: header_end (over
 * bytes) and input_compressed_header (over a compressed file's output) are
 * the two calls to switch when the library owns the rule. */
#define _GNU_SOURCE

#include "cli_input.h"

#include <stdlib.h>
#include <string.h>

/* With --csv: the end of the `records`-th record that holds a row, the
 * blank, space-only and comment lines before each going with it (the
 * library's rule, which the Python package follows too), so that every
 * worker's input starts with the column names a reader of the whole file
 * takes. The whole input when it ends first (a window of a compressed
 * file's output is then made larger). */
static uint64_t csv_header_end(const uint8_t *data, uint64_t len, const CsvDialect *d,
                               uint64_t records) {
    uint64_t start = 0, end = 0;
    if (records == 0) return 0;
    if (vorlane_csv_header_row(data, len, d, records - 1, VORLANE_HEADER_FILE_START, &start, &end) !=
            0 ||
        end == 0)
        return len;
    return end;
}

/* Where the header record ends: just after the first delimiter (with a CSV
 * rule, the first record end as the library's planner of that rule finds
 * it), or the whole file when there is none. */
static uint64_t header_record_end(const uint8_t *data, uint64_t len, const Planning *p) {
    if (len == 0) return 0;
    if (p->csv_typed != NULL) {
        uint64_t end = 0;
        if (vorlane_csv_record_ends(data, len, p->quote, &end, NULL) != 0) return len;
        return end != 0 ? end : len;
    }
    const void *found = p->delimiter_len == 1 ? memchr(data, p->delimiter[0], len)
                                              : memmem(data, len, p->delimiter, p->delimiter_len);
    if (found == NULL) return len;
    return (uint64_t)((const uint8_t *)found - data) + p->delimiter_len;
}

/* Where the first `records` header records end: each found as the first
 * one is, in the rest of the file. */
uint64_t header_end(const uint8_t *data, uint64_t len, const Planning *p, uint64_t records) {
    if (p->csv_typed != NULL && !p->csv_parity) return csv_header_end(data, len, &p->dialect, records);
    uint64_t end = 0;
    for (uint64_t k = 0; k < records && end < len; ++k)
        end += header_record_end(data + end, len - end, p);
    return end;
}

int input_compressed_header(Input *in, const Planning *p, uint64_t records, uint64_t limit) {
    /* The output is decoded from its start in windows twice as large each
     * time, until the header ends inside one: a record end at a window's
     * very end might yet go on (a CSV "\r" before its "\n"). */
    uint64_t window = 64 << 10;
    for (;;) {
        if (window > limit) window = limit;
        Bytes bytes = {NULL, 0, 0};
        int rc = input_decode_front(in, window, &bytes);
        if (rc != 0) {
            free(bytes.data);
            return rc;
        }
        uint64_t end = header_end(bytes.data, bytes.len, p, records);
        if (end < window || window == limit) {
            free(in->header);
            in->header = bytes.data;
            in->header_len = end < window ? end : window;
            return 0;
        }
        free(bytes.data);
        window *= 2;
    }
}
