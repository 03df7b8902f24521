/* Compressed inputs (gzip, BGZF, zstd): the format, the plan in the
 * output, and the bytes of a part decoded into a descriptor or memory. */
#define _GNU_SOURCE

#include "cli_input.h"

#include <stdlib.h>
#include <string.h>

int input_detect(Input *in) {
    if (in->format_known) return 0;
    /* The format only: whether a zstd file needs an index is learnt when
     * it is planned, which reads its frame headers anyway. */
    int32_t format = VORLANE_FORMAT_PLAIN;
    if (vorlane_compressed_format(input_library_path(in), &format, NULL) != 0) {
        complain("%s", input_message(in));
        return EXIT_FAILURE_RUN;
    }
    in->format = format;
    in->needs_index = format == VORLANE_FORMAT_GZIP;
    in->format_known = 1;
    return 0;
}

/* One planning call into `in->parts`, grown and called again when the plan
 * needs more rows than the first guess holds. Returns the library's
 * result. */
static int32_t plan_parts(Input *in, const Planning *p) {
    uint64_t capacity = p->amount < (UINT64_C(1) << 16) ? p->amount : UINT64_C(1) << 16;
    for (int round = 0; round < 4; ++round) {
        CompressedRange *grown = realloc(in->parts, (size_t)capacity * sizeof *in->parts);
        if (grown == NULL) return -1;
        in->parts = grown;
        uint64_t needed = 0;
        const char *path = input_library_path(in);
        int32_t rc =
            p->csv_typed != NULL
                ? vorlane_plan_compressed_csv_ranges(path, in->index, in->index_len, p->amount,
                                                     &p->dialect, in->parts, capacity, &needed)
                : vorlane_plan_compressed_ranges(path, in->index, in->index_len, p->amount,
                                                 p->delimiter, p->delimiter_len, in->parts,
                                                 capacity, &needed);
        if (rc != -2) {
            if (rc == 0) in->part_count = needed;
            return rc;
        }
        capacity = needed;
    }
    return -1;
}

uint64_t input_plan_compressed(Input *in, const Planning *p) {
    if (p->kind != OPT_PARTITIONS) {
        complain("%s: %s is compressed: it is planned by partitions (-n) only", p->typed, in->name);
        return UINT64_MAX;
    }
    if (p->csv_typed != NULL && p->csv_parity) {
        complain("%s: %s is compressed: it is planned with --csv only", p->csv_typed, in->name);
        return UINT64_MAX;
    }
    if (in->needs_index && input_load_index(in, p, 0) != 0) return UINT64_MAX;
    int32_t rc = plan_parts(in, p);
    /* A zstd file is planned without an index first; the plan fails at the
     * first frame without its size, saying it needs one, and then it is
     * planned through its index. */
    if (rc != 0 && in->format == VORLANE_FORMAT_ZSTD && !in->needs_index &&
        vorlane_last_code() == VORLANE_ERROR_NEEDS_INDEX) {
        in->needs_index = 1;
        if (input_load_index(in, p, 0) != 0) return UINT64_MAX;
        rc = plan_parts(in, p);
    }
    /* An index from the cache that the library refuses (damaged, or made
     * by another release, or of the file before it changed) is made anew
     * once. */
    if (rc != 0 && in->needs_index && in->index_from_cache &&
        (vorlane_last_code() == VORLANE_ERROR_INDEX_MISMATCH ||
         vorlane_last_code() == VORLANE_ERROR_DAMAGED)) {
        if (input_load_index(in, p, 1) != 0) return UINT64_MAX;
        rc = plan_parts(in, p);
    }
    if (rc != 0) {
        complain("%s", input_message(in));
        return UINT64_MAX;
    }
    in->length = in->part_count > 0 ? in->parts[in->part_count - 1].end : 0;
    return in->part_count;
}

typedef struct {
    int fd;
    int err;
} FdSink;

static int32_t write_to_fd(void *context, const uint8_t *bytes, uint64_t len) {
    FdSink *sink = context;
    sink->err = write_all(sink->fd, bytes, len);
    return sink->err != 0;
}

int input_write_compressed(const Input *in, const CompressedRange *part, int fd) {
    FdSink sink = {fd, 0};
    const char *path = input_library_path(in);
    /* A part that starts inside the header (blank and comment lines before
     * a CSV header can span parts) holds the rest of it itself. */
    if (in->header_len > 0 && part->start > 0) {
        sink.err = write_all(fd, in->header,
                             in->header_len < part->start ? in->header_len : part->start);
        if (sink.err != 0) return sink.err;
    }
    if (vorlane_stream_compressed_range(path, in->index, in->index_len, part, write_to_fd, &sink) == 0)
        return 0;
    if (sink.err != 0) return sink.err;
    complain("%s", input_message(in));
    return -1;
}

int input_decode_front(const Input *in, uint64_t len, Bytes *out) {
    /* From the output's start: the first unit, with no index needed. */
    CompressedRange front = {0, len, 0, 0};
    if (vorlane_stream_compressed_range(input_library_path(in), in->index, in->index_len, &front,
                                        bytes_append, out) == 0)
        return 0;
    complain("%s", input_message(in));
    return EXIT_FAILURE_RUN;
}

int input_detect_range(Input *in) {
    int rc = input_detect(in);
    CompressedInfo info = {sizeof info, 0, 0, 0};
    if (rc == 0 && in->format == VORLANE_FORMAT_ZSTD &&
        vorlane_compressed_info(input_library_path(in), &info) == 0)
        in->needs_index = info.needs_index && info.can_be_cut;
    return rc;
}
