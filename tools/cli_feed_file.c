/* The feeder of a plain file's partitions: each worker's header segment
 * and partition go into its input pipe as the pipe drains, by splice()
 * from the page cache, or by write() from the mapping where the file
 * system has no splice. */
#define _GNU_SOURCE

#include "cli_input.h"
#include "cli_feeders.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* A worker's input: up to two segments of the file, the header record
 * (with --header, for every partition but the first) and its partition. */
typedef struct {
    uint64_t pos[2], end[2];
    int segment;
} FileSlot;

typedef struct {
    Input *in;
    const RunArgs *args;
    uint64_t header_end; /* 0: no header to prepend */
    int feed_by_write;   /* splice is not available for this file */
    FileSlot *slots;
    uint64_t done_bytes; /* of the workers that ended */
} FileFeed;

static int prepare(Feeder *f, uint64_t slots) {
    FileFeed *s = f->self;
    s->slots = calloc(slots, sizeof *s->slots);
    if (s->slots == NULL) {
        complain("out of memory for %" PRIu64 " workers", slots);
        return EXIT_FAILURE_RUN;
    }
    if (s->args->header)
        s->header_end = header_end(s->in->base, s->in->length, &s->args->planning,
                                   s->args->header_records);
    return 0;
}

static int ready(Feeder *f, uint64_t index) { return index < f->count; }

static int range(Feeder *f, uint64_t index, ByteRange *out) {
    FileFeed *s = f->self;
    return input_chunk(s->in, index, out) == 0 ? 0 : -1;
}

static int start(Feeder *f, Worker *w) {
    FileFeed *s = f->self;
    FileSlot *slot = &s->slots[w->slot];
    memset(slot, 0, sizeof *slot);
    if (s->header_end > 0 && w->index > 0) {
        /* A partition that starts before the header's end (the blank and
         * comment lines before a CSV header can span partitions) holds the
         * rest of the header itself: only the bytes before it go first. */
        slot->end[0] = s->header_end < w->first ? s->header_end : w->first;
    }
    slot->pos[1] = w->first;
    slot->end[1] = w->last;
    return 0;
}

static int feed(Feeder *f, Worker *w) {
    FileFeed *s = f->self;
    FileSlot *slot = &s->slots[w->slot];
    while (w->in_fd >= 0 && slot->segment < 2) {
        uint64_t left = slot->end[slot->segment] - slot->pos[slot->segment];
        if (left == 0) {
            ++slot->segment;
            continue;
        }
        size_t step = left > PIPE_BUFFER_BYTES ? PIPE_BUFFER_BYTES : (size_t)left;
        ssize_t n;
        if (!s->feed_by_write) {
            loff_t offset = (loff_t)slot->pos[slot->segment];
            n = splice(s->in->fd, &offset, w->in_fd, NULL, step, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        } else {
            /* Straight from the library's mapping: one copy, into the pipe.
             * A page cut off by truncation fails the write with EFAULT
             * rather than raising SIGBUS. */
            n = write(w->in_fd, s->in->base + slot->pos[slot->segment], step);
        }
        if (n > 0) {
            slot->pos[slot->segment] += (uint64_t)n;
            w->fed += (uint64_t)n;
            w->sent = w->fed;
            continue;
        }
        if (n == 0) {
            complain("%s: the file shrank while it was being read", s->in->name);
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 0;
        if (errno == EINVAL && !s->feed_by_write) {
            s->feed_by_write = 1; /* a file system without splice */
            continue;
        }
        if (errno == EPIPE) break; /* the worker stopped reading: its choice */
        if (errno == EFAULT) complain("%s: the file shrank while it was being read", s->in->name);
        else complain("cannot feed worker %" PRIu64 ": %s", w->index, strerror(errno));
        return -1;
    }
    if (w->in_fd >= 0) close(w->in_fd);
    w->in_fd = -1;
    return 0;
}

static void release(Feeder *f, Worker *w) {
    FileFeed *s = f->self;
    s->done_bytes += w->last - w->first;
}

static uint64_t bytes_done(Feeder *f, const Worker *workers, uint64_t slots, uint64_t *units) {
    (void)units;
    FileFeed *s = f->self;
    uint64_t bytes = s->done_bytes;
    if (s->args->no_stdin) return bytes;
    for (uint64_t i = 0; i < slots; ++i)
        if (workers[i].pid > 0) bytes += s->slots[workers[i].slot].pos[1] - workers[i].first;
    return bytes;
}

static void close_feed(Feeder *f) {
    FileFeed *s = f->self;
    if (s == NULL) return;
    free(s->slots);
    free(s);
    f->self = NULL;
}

int feed_file(Feeder *f, Input *in, const RunArgs *a, uint64_t count) {
    memset(f, 0, sizeof *f);
    FileFeed *s = calloc(1, sizeof *s);
    if (s == NULL) {
        complain("out of memory");
        return EXIT_FAILURE_RUN;
    }
    s->in = in;
    s->args = a;
    f->self = s;
    f->unit = "partition";
    f->count = count;
    f->bytes = in->length;
    f->prepare = prepare;
    f->ready = ready;
    f->range = range;
    f->start = start;
    f->feed = feed;
    f->release = release;
    f->bytes_done = bytes_done;
    f->close = close_feed;
    return 0;
}
