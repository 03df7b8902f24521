/* Opening the file to plan: the checks that turn a stream or a pseudo-file
 * into a clear refusal instead of a silently empty plan, and the library's
 * handle on exactly the file that was checked. */
#define _GNU_SOURCE

#include "cli.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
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
 * to do instead. */
static int refuse(Input *in, const char *what) {
    complain("%s: %s; save it to a file first and plan that", in->name, what);
    close(in->fd);
    in->fd = -1;
    return EXIT_FAILURE_RUN;
}

int input_open(Input *in, const char *name) {
    memset(in, 0, sizeof *in);
    in->name = name;
    in->fd = -1;
    if (strcmp(name, "-") == 0) {
        complain("-: standard input cannot be planned (planning reads a file more than "
                 "once); save it to a file first and plan that");
        return EXIT_FAILURE_RUN;
    }
    /* Non-blocking, so that a FIFO without a writer cannot hang the open;
     * the flag means nothing for the regular files that pass the checks. */
    in->fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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
    if (S_ISFIFO(st.st_mode)) return refuse(in, "is a pipe or FIFO, which can be read only once");
    if (S_ISSOCK(st.st_mode)) return refuse(in, "is a socket, which can be read only once");
    if (S_ISCHR(st.st_mode))
        return refuse(in, isatty(in->fd) ? "is a terminal, which can be read only once"
                                       : "is a character device, not a file of fixed size");
    if (S_ISBLK(st.st_mode)) return refuse(in, "is a block device, not a file of fixed size");
    if (!S_ISREG(st.st_mode)) return refuse(in, "is not a regular file");
    if (is_pseudo_file_system(in->fd)) return refuse(in, "is a pseudo-file whose size says nothing of its contents");
    if (st.st_size == 0) {
        /* A file that says it is empty but reads bytes is generated as it is
         * read; planning it would silently give nothing. */
        char probe;
        ssize_t n = pread(in->fd, &probe, 1, 0);
        if (n > 0) return refuse(in, "reports size 0 but has contents (a pseudo-file)");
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
    in->handle = vorlane_open(library_path(in));
    if (in->handle == NULL) {
        complain("%s: %s", in->name, library_message());
        return EXIT_FAILURE_RUN;
    }
    /* A fixed plan of one chunk as large as possible is the whole mapping,
     * and costs nothing to make: it tells where the mapping starts. */
    in->base = NULL;
    in->length = 0;
    if (vorlane_scan_fixed(in->handle, UINT64_MAX) == 1) {
        ChunkView whole;
        if (vorlane_get_chunk(in->handle, 0, &whole) != 0) {
            complain("%s: %s", in->name, library_message());
            return EXIT_FAILURE_RUN;
        }
        in->base = whole.data;
        in->length = whole.len;
    } else if (vorlane_last_error() != NULL) {
        complain("%s: %s", in->name, library_message());
        return EXIT_FAILURE_RUN;
    }
    return 0;
}

uint64_t input_plan(Input *in, const Planning *p) {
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
            count = vorlane_partition_csv(in->handle, p->amount, p->quote);
            break;
        }
        count = delim_len == 1
                    ? vorlane_partition_records(in->handle, p->amount, delim[0])
                    : vorlane_partition_records_pattern(in->handle, p->amount, delim, delim_len);
        break;
    }
    if (count == 0 && vorlane_last_error() != NULL) {
        complain("%s: %s", in->name, library_message());
        return UINT64_MAX;
    }
    return count;
}

int input_chunk(const Input *in, uint64_t index, ByteRange *out) {
    ChunkView view;
    if (vorlane_get_chunk(in->handle, index, &view) != 0) {
        complain("%s: %s", in->name, library_message());
        return EXIT_FAILURE_RUN;
    }
    out->start = (uint64_t)(view.data - in->base);
    out->end = out->start + view.len;
    return 0;
}

void input_close(Input *in) {
    vorlane_free(in->handle);
    in->handle = NULL;
    if (in->fd >= 0) close(in->fd);
    in->fd = -1;
}

/* For plan --source: the path-based planner on the same file. */
const char *input_library_path(const Input *in) { return library_path(in); }
