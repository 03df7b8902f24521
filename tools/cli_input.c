/* The plan of an opened file: the library's handle and its view of the
 * whole file, the planners by the command line's rule, and the chunks of
 * the plan. A compressed file is planned in its output (cli_compressed.c). */
#define _GNU_SOURCE

#include "cli_input.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int input_map(Input *in) {
    int rc = input_detect(in);
    if (rc != 0) return rc;
    in->handle = vorlane_open(input_library_path(in));
    if (in->handle == NULL) {
        complain("%s", input_message(in));
        return EXIT_FAILURE_RUN;
    }
    /* A fixed plan of one chunk as large as possible is the whole mapping,
     * and costs nothing to make: its view is the file's bytes, for `run` to
     * find the header in and to feed workers from where splice fails.
     * Offsets come from the library (input_chunk), never from this view. */
    in->base = NULL;
    in->length = 0;
    if (vorlane_scan_fixed(in->handle, UINT64_MAX) == 1) {
        ChunkView whole;
        if (vorlane_get_chunk(in->handle, 0, &whole) != 0) {
            complain("%s", input_message(in));
            return EXIT_FAILURE_RUN;
        }
        in->base = whole.data;
        in->length = whole.len;
    } else if (vorlane_last_error() != NULL) {
        complain("%s", input_message(in));
        return EXIT_FAILURE_RUN;
    }
    return 0;
}

uint64_t input_plan(Input *in, const Planning *p) {
    if (in->format != VORLANE_FORMAT_PLAIN) return input_plan_compressed(in, p);
    const uint8_t *delim = p->delimiter;
    uint64_t delim_len = p->delimiter_len;
    uint64_t count;
    switch (p->kind) {
    case OPT_FIXED:
        count = vorlane_scan_fixed(in->handle, p->amount);
        break;
    case OPT_TARGET_SIZE:
        count = delim_len == 1
                    ? vorlane_scan_chunks_ex(in->handle, p->amount, delim[0])
                    : vorlane_scan_chunks_pattern(in->handle, p->amount, delim, delim_len);
        break;
    default:
        if (p->csv_typed != NULL) {
            count = p->csv_parity ? vorlane_partition_csv(in->handle, p->amount, p->quote)
                                  : vorlane_partition_csv_dialect(in->handle, p->amount, &p->dialect);
            break;
        }
        count = delim_len == 1
                    ? vorlane_partition_records(in->handle, p->amount, delim[0])
                    : vorlane_partition_records_pattern(in->handle, p->amount, delim, delim_len);
        break;
    }
    if (count == 0 && vorlane_last_error() != NULL) {
        complain("%s", input_message(in));
        return UINT64_MAX;
    }
    return count;
}

int input_chunk(const Input *in, uint64_t index, ByteRange *out) {
    if (in->format != VORLANE_FORMAT_PLAIN) {
        out->start = in->parts[index].start;
        out->end = in->parts[index].end;
        return 0;
    }
    if (vorlane_get_range(in->handle, index, out) != 0) {
        complain("%s", input_message(in));
        return EXIT_FAILURE_RUN;
    }
    return 0;
}

void input_close(Input *in) {
    free(in->index);
    free(in->parts);
    free(in->header);
    in->index = NULL;
    in->parts = NULL;
    in->header = NULL;
    vorlane_free(in->handle);
    in->handle = NULL;
    if (in->fd >= 0) close(in->fd);
    in->fd = -1;
}
