/* Reading the stream into blocks: the block being filled takes the
 * stream's bytes (spliced into holding pipes while it may, read into
 * memory otherwise) until its record end past its size arrives, when it is
 * cut and waits as the ready block for a worker. While a worker's block is
 * spliced straight into its pipe, reading is splicing (cli_stream_splice.c)
 * until the last stretch, which is read here to find the block's end. */
#define _GNU_SOURCE

#include "cli_input.h"
#include "cli_stream.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* Our own failure (memory): the stream reads nothing more. */
static void fail(Stream *s) {
    s->failed = 1;
    s->at_end = 1;
}

static int start_filling(Stream *s, uint64_t start) {
    memset(&s->filling, 0, sizeof s->filling);
    s->filling.data = buffer_take(&s->buffers);
    if (s->filling.data == NULL) {
        complain("-: cannot hold a block of %" PRIu64 " bytes in memory: %s", s->block_bytes,
                 strerror(errno));
        fail(s);
        return -1;
    }
    s->filling.cap = s->buffers.cap;
    s->filling.start = start;
    s->cut_at = s->block_bytes;
    s->retry_at = block_first_look(s->planning, s->block_bytes, s->cut_at);
    return 0;
}

int stream_may_splice_next(const Stream *s) {
    if (!s->may_splice || s->direct.worker != NULL || s->ready.data != NULL || s->at_end) return 0;
    const Block *f = &s->filling;
    /* The first block finds the header in memory. */
    if (f->data == NULL || f->start == 0) return 0;
    /* The stretch read must hold a whole delimiter that ends in it, and
     * leave the block a size to look for a record end from; blocks of a
     * few bytes are read whole. */
    const uint64_t stretch = block_stretch(s->block_bytes);
    if (stretch < MIN_STRETCH_BYTES || s->planning->delimiter_len >= stretch) return 0;
    return f->len + 2 * stretch < s->block_bytes;
}

int stream_wants_input(const Stream *s, const FeedView *v) {
    if (s->at_end || v->stopping || v->halted || v->spawn_error) return 0;
    /* Splicing waits until the bytes held for the block are in the pipe;
     * the pipe's room is waited for by the loop meanwhile. */
    const Direct *d = &s->direct;
    if (d->worker != NULL && d->left > 0)
        return s->slots[d->worker->slot].segment >= 2 && d->worker->in_fd >= 0 && !d->waits;
    /* A block that can still be spliced waits in the stream's pipe for a
     * worker to be free, rather than being read here: the producer then
     * waits for the workers, as it would for one reader. */
    if (v->all_busy && !s->workers_slow && stream_may_splice_next(s)) return 0;
    /* While a cut block waits for a worker, the next one is read up to its
     * size and no further: memory stays at the blocks in flight. */
    return s->ready.data == NULL || s->filling.len < s->cut_at;
}

/* With --header: the stream's first records, once they have all arrived
 * (or the stream ended). Returns whether they are known. */
static int find_header(Stream *s) {
    const Block *f = &s->filling;
    uint64_t end = header_end(f->data, f->len - f->held, s->planning, s->args->header_records);
    /* Records that reach the end of what was read may go on in the bytes
     * still to come. */
    if (end >= f->len && !s->at_end) return 0;
    s->header = malloc(end > 0 ? end : 1);
    if (s->header == NULL) {
        complain("out of memory for a header of %" PRIu64 " bytes", end);
        fail(s);
        return 0;
    }
    memcpy(s->header, f->data, end);
    s->header_len = end;
    s->header_known = 1;
    return 1;
}

void stream_try_cut(Stream *s) {
    Block *f = &s->filling;
    if (s->ready.data != NULL || f->data == NULL) return;
    if (f->start == 0 && s->header_wanted && !s->header_known && !find_header(s)) return;
    const uint64_t end = block_cut(s->planning, f, s->block_bytes, s->cut_at, &s->retry_at,
                                   s->header_len, s->at_end);
    if (end == 0) return;

    s->ready = *f;
    s->ready.len = end;
    s->ready_goes_to_direct = s->direct.worker != NULL;
    const uint64_t rest = f->len - end;
    memset(f, 0, sizeof *f);
    if (rest == 0 && s->at_end) return;
    if (start_filling(s, s->ready.start + end) != 0) return;
    if (rest > f->cap) {
        /* The rest of a grown block can outgrow a usual buffer. */
        buffer_give(&s->buffers, f->data, f->cap);
        f->data = buffer_map(rest);
        f->cap = rest;
        if (f->data == NULL) {
            complain("-: cannot hold %" PRIu64 " bytes in memory: %s", rest, strerror(errno));
            fail(s);
            return;
        }
    }
    memcpy(f->data, s->ready.data + (end - s->ready.held), rest);
    f->len = rest;
}

/* A full filling block that has not found its end doubles. */
static int grow_filling(Stream *s) {
    Block *f = &s->filling;
    uint64_t cap = f->cap * 2;
    uint8_t *grown = buffer_grow(f->data, f->cap, cap);
    if (grown == NULL) {
        complain("-: a record of more than %" PRIu64 " bytes does not fit in memory: %s", f->len,
                 strerror(errno));
        fail(s);
        return -1;
    }
    f->data = grown;
    f->cap = cap;
    return 0;
}

/* The stream has ended, or failed: the filling block is cut with what it
 * has, or let go when it has nothing. */
static void stream_ended(Stream *s, int error) {
    Block *f = &s->filling;
    if (error != 0) {
        /* What was read still runs, as a stream that ended there. */
        s->read_error = error;
        complain("-: %s", strerror(error));
    }
    s->at_end = 1;
    if (f->len == 0) {
        hold_release(&s->pool, f->held_first);
        buffer_give(&s->buffers, f->data, f->cap);
        memset(f, 0, sizeof *f);
    }
    stream_try_cut(s);
}

/* One read into the filling block's memory. Returns whether it took
 * bytes. */
static int read_once(Stream *s) {
    Block *f = &s->filling;
    uint64_t in_memory = f->len - f->held;
    if (in_memory == f->cap && grow_filling(s) != 0) return 0;
    uint64_t want = f->len < s->cut_at ? s->cut_at - f->len : SEEK_STEP_BYTES;
    if (want > READ_STEP_BYTES) want = READ_STEP_BYTES;
    if (want > f->cap - in_memory) want = f->cap - in_memory;
    ssize_t n = read(s->fd, f->data + in_memory, (size_t)want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    if (n <= 0) {
        stream_ended(s, n < 0 ? errno : 0);
        return 0;
    }
    f->len += (uint64_t)n;
    stream_try_cut(s);
    return 1;
}

/* Takes what the stream has now into the filling block, by splicing into
 * its pipes while it may be held there, by reading otherwise. Returns
 * whether it took bytes. */
static int take_once(Stream *s) {
    if (s->filling.data == NULL && start_filling(s, 0) != 0) return 0;
    /* The first block finds the header in memory. */
    if (s->may_hold && !(s->filling.start == 0 && s->header_wanted)) {
        /* The block's size, less the stretch read: cut_at is less than a
         * block when the block's start was spliced into its worker. */
        const uint64_t stretch = block_stretch(s->block_bytes);
        switch (hold_take(&s->pool, &s->filling, s->fd, s->cut_at > stretch ? s->cut_at - stretch : 0)) {
        case 1:
            return 1;
        case 0:
            return 0;
        case -2:
            stream_ended(s, 0);
            return 0;
        case -3:
            stream_ended(s, errno);
            return 0;
        default:
            break; /* the rest of the block goes into memory */
        }
    }
    return read_once(s);
}

void stream_read_the_rest(Stream *s) {
    Direct *d = &s->direct;
    d->left = 0;
    if (start_filling(s, d->at) != 0) return;
    s->cut_at = s->block_bytes - (d->at - d->from);
    s->retry_at = block_first_look(s->planning, s->block_bytes, s->cut_at);
}

/* Splices into the direct worker's pipe; a slow worker, or one that stopped
 * reading, gets the rest of its block read into memory, as without
 * splicing, so that the stream goes on to the others. */
static void splice_on(Stream *s) {
    switch (direct_splice(&s->direct, s->fd, &s->bytes_fed)) {
    case DIRECT_PAUSED:
        return;
    case DIRECT_SLOW:
        s->workers_slow = 1;
        stream_read_the_rest(s);
        return;
    case DIRECT_GONE:
        stream_read_the_rest(s);
        return;
    case DIRECT_STREAM_END:
        s->at_end = 1;
        return;
    case DIRECT_FAILED:
        s->read_error = errno;
        complain("-: %s", strerror(errno));
        s->at_end = 1;
        return;
    }
}

void stream_read(Stream *s, const FeedView *v) {
    Direct *d = &s->direct;
    d->waits = 0;
    if (d->worker != NULL && d->left > 0) {
        splice_on(s);
        if (d->left == 0 && !s->at_end && s->filling.data == NULL) {
            s->workers_slow = 0; /* a whole block went by splicing */
            stream_read_the_rest(s);
        }
        return;
    }
    /* A pipe holds what its writer has put in it so far, often less than a
     * read asks for: reading on while it has more saves a turn of the loop
     * (and its wait) for every piece. */
    for (int k = 0; k < READS_PER_TURN && take_once(s) && stream_wants_input(s, v); ++k) {
        int queued = 0;
        if (ioctl(s->fd, FIONREAD, &queued) != 0 || queued <= 0) break;
    }
}
