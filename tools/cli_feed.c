/* Feeding the workers: each one's header segment and partition go into its
 * input pipe as the pipe drains, by splice() from the page cache, or by
 * write() from the mapping where the file system has no splice. */
#define _GNU_SOURCE

#include "cli_run.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* A stream's block and its header: the bytes held in pipes spliced, those
 * in memory written. A worker that has all of its block is done with it;
 * with --round-robin its pipe stays open for the next one. */
static void feed_block(Run *r, Worker *w) {
    int gone = 0;
    while (w->segment < 2) {
        uint64_t left = w->end[w->segment] - w->pos[w->segment];
        if (left == 0) {
            ++w->segment;
            continue;
        }
        ssize_t n;
        if (w->segment == 1 && w->pos[1] < w->held_end) {
            n = stream_feed_held(r->stream, w); /* the front of the block, held in pipes */
        } else {
            const uint8_t *from = w->segment == 0 ? r->stream->header + w->pos[0]
                                                  : w->block + (w->pos[1] - w->held_end);
            n = write(w->in_fd, from, left > PIPE_BUFFER_BYTES ? PIPE_BUFFER_BYTES : left);
        }
        if (n > 0) {
            w->pos[w->segment] += (uint64_t)n;
            w->fed += (uint64_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n < 0 && errno == EPIPE) {
            gone = 1; /* the worker stopped reading: its choice */
            break;
        }
        complain("cannot feed worker %" PRIu64 ": %s", w->index, strerror(errno));
        stream_release_block(r, w);
        fail_run(r);
        return;
    }
    stream_release_block(r, w);
    if (gone || !r->args->round_robin) {
        close(w->in_fd);
        w->in_fd = -1;
    }
}

/* Moves as much of a worker's input into its pipe as fits now. */
void feed(Run *r, Worker *w) {
    if (r->stream != NULL) {
        feed_block(r, w);
        return;
    }
    while (w->in_fd >= 0 && w->segment < 2) {
        uint64_t left = w->end[w->segment] - w->pos[w->segment];
        if (left == 0) {
            ++w->segment;
            continue;
        }
        size_t step = left > PIPE_BUFFER_BYTES ? PIPE_BUFFER_BYTES : (size_t)left;
        ssize_t n;
        if (!r->feed_by_write) {
            loff_t offset = (loff_t)w->pos[w->segment];
            n = splice(r->in->fd, &offset, w->in_fd, NULL, step, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        } else {
            /* Straight from the library's mapping: one copy, into the pipe.
             * A page cut off by truncation fails the write with EFAULT
             * rather than raising SIGBUS. */
            n = write(w->in_fd, r->in->base + w->pos[w->segment], step);
        }
        if (n > 0) {
            w->pos[w->segment] += (uint64_t)n;
            w->fed += (uint64_t)n;
            continue;
        }
        if (n == 0) {
            complain("%s: the file shrank while it was being read", r->in->name);
            fail_run(r);
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        if (errno == EINVAL && !r->feed_by_write) {
            r->feed_by_write = 1; /* a file system without splice */
            continue;
        }
        if (errno == EPIPE) break; /* the worker stopped reading: its choice */
        if (errno == EFAULT) complain("%s: the file shrank while it was being read", r->in->name);
        else complain("cannot feed worker %" PRIu64 ": %s", w->index, strerror(errno));
        fail_run(r);
        return;
    }
    if (w->in_fd >= 0) close(w->in_fd);
    w->in_fd = -1;
}

/* A reader this fast drains half a pipe in less time than a wait on this
 * kind of machine takes, so it is fed whenever it makes room. */
#define FAST_READER_BYTES_PER_SECOND 1e9
/* The longest wait: about the time a slow reader (awk, say) takes for half
 * of a 1 MiB pipe. A wait followed down below the shortest is no wait. */
#define LONGEST_DRAIN_WAIT 0.002
#define SHORTEST_DRAIN_WAIT 0.00005

double let_pipe_drain(Worker *w, double now) {
    const double since = w->drain_since;
    w->drain_since = 0;
    if (w->drain_wait == 0) w->drain_wait = LONGEST_DRAIN_WAIT;
    const double elapsed = now - w->started_at;
    int queued = 0;
    int capacity = fcntl(w->in_fd, F_GETPIPE_SZ);
    if (elapsed < 0.01 || capacity <= 0 || ioctl(w->in_fd, FIONREAD, &queued) != 0) return 0;
    /* The rate since the start says little once the waits themselves hold
     * the reader back (a reader slowed at its start, by its exec or a busy
     * CPU, would then stay below the mark only because it is kept waiting),
     * so the wait also follows what the last one showed. */
    if (since > 0 && queued == 0)
        w->drain_wait /= 2;
    else if (since > 0 && now - since >= w->drain_wait && queued > capacity / 2)
        w->drain_wait = w->drain_wait * 2 < LONGEST_DRAIN_WAIT ? w->drain_wait * 2 : LONGEST_DRAIN_WAIT;
    if (w->drain_wait < SHORTEST_DRAIN_WAIT) return 0;
    if ((double)(w->fed - (uint64_t)queued) / elapsed >= FAST_READER_BYTES_PER_SECOND) return 0;
    if (queued <= capacity / 2) return 0;
    w->drain_since = now;
    return w->drain_wait;
}

void stop_feeding(Run *r) {
    for (uint64_t i = 0; i < r->slots; ++i) {
        Worker *w = &r->workers[i];
        if (w->pid > 0 && w->in_fd >= 0) {
            close(w->in_fd);
            w->in_fd = -1;
        }
    }
}
