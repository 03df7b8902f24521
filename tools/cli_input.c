/* Opening the file to plan: the checks that turn a stream or a pseudo-file
 * into a clear refusal instead of a silently empty plan, and the library's
 * handle on exactly the file that was checked. */
#define _GNU_SOURCE

#include "cli.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

/* File systems whose files report a size unrelated to what they read. */
static int is_pseudo_file_system(int fd) {
    static const long kMagics[] = {
        0x9fa0,     /* proc */
        0x62656572, /* sysfs */
        0x64626720, /* debugfs */
        0x74726163, /* tracefs */
        0x73636673, /* securityfs */
        0x27e0eb,   /* cgroup */
        0x63677270, /* cgroup2 */
    };
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return 0;
    for (size_t i = 0; i < sizeof kMagics / sizeof kMagics[0]; ++i)
        if ((long)fs.f_type == kMagics[i]) return 1;
    return 0;
}

/* Streams and pseudo-files get a refusal that says what they are and what
 * to do instead: a stream can also be cut as it arrives, on standard input
 * of `vorlane run -`. */
#define RUN_ON_A_STREAM "or cut it as it streams: ... | vorlane run - -- COMMAND"

static int refuse(Input *in, const char *what, int stream) {
    complain("%s: %s; save it to a file first and plan that%s", in->name, what,
             stream ? ", " RUN_ON_A_STREAM : "");
    close(in->fd);
    in->fd = -1;
    return EXIT_FAILURE_RUN;
}

/* `name` read as UTF-8 with each maximal ill-formed subsequence replaced by
 * one U+FFFD, as the Unicode Standard recommends; `out` holds at least
 * 3 * strlen(name) + 1 bytes (a byte never grows past three). This is the
 * library's reading of a path that names no file, so the command opens what
 * the library would, and a name that plans there also reads here. */
static void replace_ill_formed(const char *name, char *out) {
    const unsigned char *p = (const unsigned char *)name;
    size_t n = strlen(name), i = 0, o = 0;
    while (i < n) {
        unsigned char lead = p[i];
        size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF; /* allowed second bytes */
        if (lead < 0x80) need = 1;
        else if (lead >= 0xC2 && lead <= 0xDF) need = 2;
        else if (lead == 0xE0) need = 3, lo = 0xA0;
        else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) need = 3;
        else if (lead == 0xED) need = 3, hi = 0x9F;
        else if (lead == 0xF0) need = 4, lo = 0x90;
        else if (lead >= 0xF1 && lead <= 0xF3) need = 4;
        else if (lead == 0xF4) need = 4, hi = 0x8F;
        /* Take continuation bytes while they fit: what was taken when the
         * run breaks is the maximal subpart, replaced as a whole. A byte
         * that starts no sequence (need 0) is a subpart of its own. */
        size_t len = 1;
        while (len < need && i + len < n) {
            unsigned char b = p[i + len];
            if (len == 1 ? b < lo || b > hi : b < 0x80 || b > 0xBF) break;
            ++len;
        }
        if (len == need) {
            memcpy(out + o, name + i, len);
            o += len;
        } else {
            memcpy(out + o, "\xEF\xBF\xBD", 3);
            o += 3;
        }
        i += len;
    }
    out[o] = '\0';
}

/* Opens `name` as the library resolves a path: the bytes as given, and only
 * when no file has that name, the name with ill-formed UTF-8 replaced (when
 * that changes it). The error is that of the last open tried, as the
 * library reports it. */
static int open_as_library_does(const char *name, int flags) {
    int fd = open(name, flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    size_t len = strlen(name);
    char *replaced = len < SIZE_MAX / 3 ? malloc(3 * len + 1) : NULL;
    if (replaced == NULL) {
        errno = ENOMEM;
        return -1;
    }
    replace_ill_formed(name, replaced);
    errno = ENOENT;
    if (strcmp(replaced, name) != 0) fd = open(replaced, flags);
    int saved = errno;
    free(replaced);
    errno = saved;
    return fd;
}

int input_open(Input *in, const char *name) {
    memset(in, 0, sizeof *in);
    in->name = name;
    in->fd = -1;
    if (strcmp(name, "-") == 0) {
        complain("-: standard input cannot be planned (planning reads a file more than "
                 "once); save it to a file first and plan that, " RUN_ON_A_STREAM);
        return EXIT_FAILURE_RUN;
    }
    /* Non-blocking, so that a FIFO without a writer cannot hang the open;
     * the flag means nothing for the regular files that pass the checks. */
    in->fd = open_as_library_does(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in->fd < 0) {
        complain("%s: %s", name, strerror(errno));
        return EXIT_FAILURE_RUN;
    }
    struct stat st;
    if (fstat(in->fd, &st) != 0) {
        complain("%s: %s", name, strerror(errno));
        close(in->fd);
        in->fd = -1;
        return EXIT_FAILURE_RUN;
    }
    if (S_ISDIR(st.st_mode)) {
        complain("%s: %s", name, strerror(EISDIR));
        close(in->fd);
        in->fd = -1;
        return EXIT_FAILURE_RUN;
    }
    if (S_ISFIFO(st.st_mode)) return refuse(in, "is a pipe or FIFO, which can be read only once", 1);
    if (S_ISSOCK(st.st_mode)) return refuse(in, "is a socket, which can be read only once", 1);
    if (S_ISCHR(st.st_mode))
        return isatty(in->fd) ? refuse(in, "is a terminal, which can be read only once", 0)
                              : refuse(in, "is a character device, not a file of fixed size", 1);
    if (S_ISBLK(st.st_mode)) return refuse(in, "is a block device, not a file of fixed size", 0);
    if (!S_ISREG(st.st_mode)) return refuse(in, "is not a regular file", 0);
    if (is_pseudo_file_system(in->fd))
        return refuse(in, "is a pseudo-file whose size says nothing of its contents", 1);
    if (st.st_size == 0) {
        /* A file that says it is empty but reads bytes is generated as it is
         * read; planning it would silently give nothing. */
        char probe;
        ssize_t n = pread(in->fd, &probe, 1, 0);
        if (n > 0) return refuse(in, "reports size 0 but has contents (a pseudo-file)", 1);
    }
    int flags = fcntl(in->fd, F_GETFL);
    if (flags >= 0) fcntl(in->fd, F_SETFL, flags & ~O_NONBLOCK);
    in->length = (uint64_t)st.st_size;

    /* The library opens by path; through our descriptor's own name it gets
     * the very file checked above even if the path is replaced meanwhile. */
    snprintf(in->handle_path, sizeof in->handle_path, "/proc/self/fd/%d", in->fd);
    if (access(in->handle_path, R_OK) != 0) {
        size_t len = strlen(name);
        if (len < sizeof in->handle_path) memcpy(in->handle_path, name, len + 1);
        else in->handle_path[0] = '\0';
    }
    return 0;
}

/* The library's path: ours, or the name as given when it did not fit. */
static const char *library_path(const Input *in) {
    return in->handle_path[0] != '\0' ? in->handle_path : in->name;
}

int input_map(Input *in) {
    int rc = input_detect(in);
    if (rc != 0) return rc;
    in->handle = vorlane_open(library_path(in));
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

/* ---- Compressed inputs ----------------------------------------------------- */

int input_detect(Input *in) {
    if (in->format_known) return 0;
    /* The format only: whether a zstd file needs an index is learnt when
     * it is planned, which reads its frame headers anyway. */
    int32_t format = VORLANE_FORMAT_PLAIN;
    if (vorlane_compressed_format(library_path(in), &format, NULL) != 0) {
        complain("%s", input_message(in));
        return EXIT_FAILURE_RUN;
    }
    in->format = format;
    in->needs_index = format == VORLANE_FORMAT_GZIP;
    in->format_known = 1;
    return 0;
}

const char *input_message(const Input *in) {
    static char text[1024];
    const char *message = library_message();
    const char *at = in->handle_path[0] != '\0' ? strstr(message, in->handle_path) : NULL;
    if (at != NULL)
        snprintf(text, sizeof text, "%.*s%s%s", (int)(at - message), message, in->name,
                 at + strlen(in->handle_path));
    else
        snprintf(text, sizeof text, "%s: %s", in->name, message);
    return text;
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
        const char *path = library_path(in);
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

static uint64_t plan_compressed(Input *in, const Planning *p) {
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
     * first frame without its size, and then (as the library tells again
     * from that frame) it is planned through its index, unless it cannot
     * be cut at all: then the first failure says so, and no index is
     * built in vain. */
    if (rc != 0 && in->format == VORLANE_FORMAT_ZSTD && !in->needs_index) {
        char *failure = strdup(input_message(in));
        int32_t format, needs_index = 0;
        CompressedInfo info = {sizeof info, 0, 0, 0};
        if (vorlane_compressed_format(library_path(in), &format, &needs_index) == 0 && needs_index &&
            (p->amount == 1 || (vorlane_compressed_info(library_path(in), &info) == 0 && info.can_be_cut))) {
            free(failure);
            in->needs_index = 1;
            if (input_load_index(in, p, 0) != 0) return UINT64_MAX;
            rc = plan_parts(in, p);
        } else {
            complain("%s", failure != NULL ? failure : input_message(in));
            free(failure);
            return UINT64_MAX;
        }
    }
    /* An index from the cache that the library refuses (damaged, or made
     * by another release) is made anew once. */
    if (rc != 0 && in->needs_index && in->index_from_cache) {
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
    const char *path = library_path(in);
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
    if (vorlane_stream_compressed_range(library_path(in), in->index, in->index_len, &front,
                                        bytes_append, out) == 0)
        return 0;
    complain("%s", input_message(in));
    return EXIT_FAILURE_RUN;
}

uint64_t input_plan(Input *in, const Planning *p) {
    if (in->format != VORLANE_FORMAT_PLAIN) return plan_compressed(in, p);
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

/* For plan --source: the path-based planner on the same file. */
const char *input_library_path(const Input *in) { return library_path(in); }
