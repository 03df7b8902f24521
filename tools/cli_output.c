/* Failure reporting, the ways the command writes bytes out, and the clock. */
#define _GNU_SOURCE

#include "cli.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <time.h>
#include <unistd.h>

void complain(const char *fmt, ...) {
    char line[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    fprintf(stderr, "vorlane: %s\n", line);
}

double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

const char *library_message(void) {
    const char *text = vorlane_last_error();
    return text != NULL ? text : "unknown failure (the library left no message)";
}

int write_all(int fd, const void *data, uint64_t len) {
    const char *p = data;
    while (len > 0) {
        /* Linux moves at most about 2 GiB per call; ask for no more. */
        size_t step = len > (UINT64_C(1) << 30) ? (size_t)1 << 30 : (size_t)len;
        ssize_t n = write(fd, p, step);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        len -= (uint64_t)n;
    }
    return 0;
}

int32_t bytes_append(void *context, const uint8_t *bytes, uint64_t len) {
    Bytes *b = context;
    if (b->len + len > b->cap) {
        uint64_t cap = b->cap ? b->cap : 1 << 16;
        while (cap < b->len + len) cap *= 2;
        uint8_t *grown = cap <= SIZE_MAX ? realloc(b->data, (size_t)cap) : NULL;
        if (grown == NULL) return 1;
        b->data = grown;
        b->cap = cap;
    }
    memcpy(b->data + b->len, bytes, (size_t)len);
    b->len += len;
    return 0;
}

int emit(const void *data, uint64_t len) {
    int err = write_all(STDOUT_FILENO, data, len);
    if (err == 0) return EXIT_OK;
    if (err != EPIPE) complain("cannot write to standard output: %s", strerror(err));
    return EXIT_FAILURE_RUN;
}

/* The portable road for copy_range: through a buffer. */
static int copy_range_by_reading(int in_fd, uint64_t start, uint64_t end, int out_fd) {
    char buffer[64 * 1024];
    while (start < end) {
        size_t step = end - start < sizeof buffer ? (size_t)(end - start) : sizeof buffer;
        ssize_t n = pread(in_fd, buffer, step, (off_t)start);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return -1;
        int err = write_all(out_fd, buffer, (uint64_t)n);
        if (err != 0) return err;
        start += (uint64_t)n;
    }
    return 0;
}

int copy_range(int in_fd, uint64_t start, uint64_t end, int out_fd) {
    /* sendfile moves page-cache pages to a pipe, socket or file without a
     * copy through user space; where the output does not take it (a
     * terminal on older kernels, an O_APPEND file), fall back to reading. */
    while (start < end) {
        off_t offset = (off_t)start;
        uint64_t left = end - start;
        size_t step = left > (UINT64_C(1) << 30) ? (size_t)1 << 30 : (size_t)left;
        ssize_t n = sendfile(out_fd, in_fd, &offset, step);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL || errno == ENOSYS)
                return copy_range_by_reading(in_fd, start, end, out_fd);
            return errno;
        }
        if (n == 0) return -1;
        start += (uint64_t)n;
    }
    return 0;
}

void rows_printf(RowWriter *out, const char *fmt, ...) {
    if (out->error != 0) return;
    for (int attempt = 0; attempt < 2; ++attempt) {
        size_t room = sizeof out->data - out->len;
        va_list args;
        va_start(args, fmt);
        int n = vsnprintf(out->data + out->len, room, fmt, args);
        va_end(args);
        if (n < 0) {
            out->error = EINVAL;
            return;
        }
        if ((size_t)n < room) {
            out->len += (size_t)n;
            return;
        }
        /* Full: write the block out and format the row again. Rows are far
         * shorter than a block, so the second attempt fits. */
        int err = write_all(STDOUT_FILENO, out->data, out->len);
        out->len = 0;
        if (err != 0) {
            out->error = err;
            return;
        }
    }
    out->error = EINVAL;
}

int rows_finish(RowWriter *out) {
    if (out->error == 0 && out->len > 0) out->error = write_all(STDOUT_FILENO, out->data, out->len);
    out->len = 0;
    if (out->error == 0) return EXIT_OK;
    if (out->error != EPIPE) complain("cannot write to standard output: %s", strerror(out->error));
    return EXIT_FAILURE_RUN;
}
