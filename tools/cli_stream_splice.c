/* A block of a stream spliced straight from the stream's pipe into its
 * worker's (--round-robin, records by delimiter): no byte is copied, and
 * the stream waits in its pipe for the worker as it would for one reader.
 * Only the last stretch before the block's size is read, to find the
 * record end after it (cli_stream_fill.c). */
#define _GNU_SOURCE

#include "cli_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* A worker that takes its pipe this fast is waited for when its pipe is
 * full: the stream goes no faster into memory than into that pipe. */
#define FAST_SPLICE_BYTES_PER_SECOND 4e8

DirectResult direct_splice(Direct *d, int stream_fd, uint64_t *moved) {
    Worker *w = d->worker;
    for (int k = 0; k < READS_PER_TURN && d->left > 0; ++k) {
        uint64_t want = d->left < PIPE_BUFFER_BYTES ? d->left : PIPE_BUFFER_BYTES;
        ssize_t n = splice(stream_fd, NULL, w->in_fd, NULL, (size_t)want,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            d->spliced += (uint64_t)n;
            d->left -= (uint64_t)n;
            d->at += (uint64_t)n;
            *moved += (uint64_t)n;
            w->fed += (uint64_t)n;
            continue;
        }
        if (n == 0) {
            d->left = 0; /* the block ends with the stream */
            return DIRECT_STREAM_END;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            int queued = 0;
            if (ioctl(stream_fd, FIONREAD, &queued) != 0 || queued <= 0)
                return DIRECT_PAUSED; /* ours is empty */
            /* Its pipe is full. */
            const double elapsed = now_seconds() - d->since;
            if (elapsed < 0.005 || (double)d->spliced / elapsed >= FAST_SPLICE_BYTES_PER_SECOND) {
                d->waits = 1;
                return DIRECT_PAUSED;
            }
            return DIRECT_SLOW;
        }
        if (errno == EPIPE) {
            /* The worker stopped reading, its choice; the rest of its block
             * is read and let go, so that no other worker gets half of it. */
            close(w->in_fd);
            w->in_fd = -1;
            return DIRECT_GONE;
        }
        const int err = errno;
        d->left = 0;
        errno = err;
        return DIRECT_FAILED;
    }
    return DIRECT_PAUSED;
}
