/* The feeder of standard input as a stream: read once, front to back, into blocks of
 * about --block bytes, each cut just after a record end and handed to a
 * worker as soon as it is cut.
 *
 * Where a block is held: a worker must be able to take its block at its
 * own pace while the stream moves on to the next block and the next
 * worker, so a block has to be held somewhere while it is fed, and the
 * worker's pipe holds at most 1 MiB (fs.pipe-max-size) where a block is
 * tens of MiB. Splicing the stream straight into one worker's pipe would
 * run the workers one after another. With records by delimiter and the
 * stream on a pipe, the bulk of each block is spliced into pipes of our
 * own that hold it (cli_stream_hold.c), and from there into its worker's:
 * no byte is copied. Only the last stretch before the block's size is
 * read into memory, to find the record end after it. Otherwise (no pipe
 * free, --csv, whose rule carries its state through every byte, or a file
 * on standard input) a block is read into a buffer of its own (one copy)
 * and written from there into its worker's pipe (a second copy).
 * vmsplice() of a buffer in place of that write would be safe only on
 * pages never written again (a worker that splices its input on keeps
 * references to them), and fresh pages for every block cost more here
 * than the copy they save (bench/README.md). The stream's own pipe is
 * enlarged to 1 MiB, which halves the time of a stream from `cat`: the
 * writer wakes once per MiB rather than per 64 KiB.
 *
 * Long-lived workers (--round-robin) on a pipe, records by delimiter: a
 * free worker takes the next block as it comes, so nothing has to wait for
 * it, and the bulk of the block is splice()d from the stream's pipe into
 * the worker's straight away; only the last stretch before the block's
 * size is read, to find the record end after it. The stream then waits in
 * its pipe for a free worker, as it would for one reader. A worker that
 * takes its bytes slowly gets the rest of its block held as above, so
 * that the stream goes on to the others, and the stream is read ahead
 * again until a block goes whole by splicing: a job that works on its
 * bytes is never kept waiting for them.
 *
 * Memory: one block per worker still being fed, the block cut and waiting
 * for a worker, and the block being filled: JOBS + 2 blocks, in buffers or
 * in pipes, whatever the stream's length. A record longer than a block
 * grows the block that holds it (doubling), never cut. */
#define _GNU_SOURCE

#include "cli_feeders.h"
#include "cli_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The feeder's flags from the stream's own. */
static void tell(Feeder *f) {
    const Stream *s = f->self;
    f->failed = s->failed;
    f->input_failed = s->read_error != 0;
}

/* What --joblog counts as sent: the header once, and the blocks' bytes. */
static void note_sent(Worker *w, const StreamSlot *slot) {
    w->sent = slot->pos[0] + (slot->pos[1] - w->first);
}

/* The end of a spliced block is its worker's alone. */
static int has_block(const Stream *s) { return s->ready.data != NULL && !s->ready_goes_to_direct; }

static int stream_done(const Stream *s) {
    return s->at_end && s->ready.data == NULL && s->filling.len == 0;
}

/* Hands the waiting block to `w` (a new worker, or an idle one with
 * --round-robin): its header and bytes are fed next. */
static void give_block(Stream *s, Worker *w) {
    StreamSlot *slot = &s->slots[w->slot];
    const Block b = s->ready;
    memset(&s->ready, 0, sizeof s->ready);
    slot->block = b.data;
    slot->block_cap = b.cap;
    slot->block_start = b.start;
    slot->held = b.held_first;
    slot->held_end = b.start + b.held;
    /* The header goes first on a worker's input, once: before each block
     * of its own, or before the first block of a long-lived worker, whose
     * reader takes the rest as rows. */
    const int workers_first = slot->end[1] == 0;
    slot->segment = 0;
    slot->pos[0] = 0;
    slot->end[0] = b.start > 0 && workers_first ? s->header_len : 0;
    if (workers_first) w->first = b.start;
    slot->pos[1] = b.start;
    slot->end[1] = b.start + b.len;
    w->last = slot->end[1];
    w->fed_all = 0;
    slot->block_goes_on = 0;
    if (s->ready_goes_to_direct) {
        /* The end of a block whose start is in the pipe already. */
        s->ready_goes_to_direct = 0;
        s->direct.worker = NULL;
    } else {
        ++s->next_index;
    }
    note_sent(w, slot);
    stream_try_cut(s); /* the filling block may hold its end already */
}

/* A worker's block is all in its pipe, or the worker is gone: its memory
 * goes back to the stream. */
static void release_block(Stream *s, Worker *w) {
    StreamSlot *slot = &s->slots[w->slot];
    hold_release(&s->pool, slot->held);
    slot->held = NULL;
    if (slot->block == NULL) return;
    if (slot->segment >= 2) {
        if (!slot->block_goes_on) ++s->blocks_fed;
        s->bytes_fed += slot->end[1] - slot->block_start;
    }
    buffer_give(&s->buffers, slot->block, slot->block_cap);
    slot->block = NULL;
}

/* A block and its header: the bytes held in pipes spliced, those in memory
 * written. A worker that has all of its block is done with it; with
 * --round-robin its pipe stays open for the next one. */
static int feed(Feeder *f, Worker *w) {
    Stream *s = f->self;
    StreamSlot *slot = &s->slots[w->slot];
    int gone = 0;
    while (slot->segment < 2) {
        uint64_t left = slot->end[slot->segment] - slot->pos[slot->segment];
        if (left == 0) {
            ++slot->segment;
            continue;
        }
        ssize_t n;
        if (slot->segment == 1 && slot->pos[1] < slot->held_end) {
            n = hold_feed(&s->pool, &slot->held, w->in_fd); /* the front of the block, held in pipes */
        } else {
            const uint8_t *from = slot->segment == 0
                                      ? s->header + slot->pos[0]
                                      : slot->block + (slot->pos[1] - slot->held_end);
            n = write(w->in_fd, from, left > PIPE_BUFFER_BYTES ? PIPE_BUFFER_BYTES : left);
        }
        if (n > 0) {
            slot->pos[slot->segment] += (uint64_t)n;
            w->fed += (uint64_t)n;
            note_sent(w, slot);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return 0;
        if (n < 0 && errno == EPIPE) {
            gone = 1; /* the worker stopped reading: its choice */
            break;
        }
        complain("cannot feed worker %" PRIu64 ": %s", w->index, strerror(errno));
        release_block(s, w);
        return -1;
    }
    w->fed_all = 1;
    release_block(s, w);
    if (gone || !s->args->round_robin) {
        close(w->in_fd);
        w->in_fd = -1;
    }
    return 0;
}

/* Gives an idle worker the block being filled: what is held of it goes
 * from memory, the bulk by splicing after it. */
static void splice_next(Stream *s, Worker *w) {
    Direct *d = &s->direct;
    d->from = s->filling.start;
    d->at = s->filling.start + s->filling.len;
    d->left = s->block_bytes - s->filling.len - block_stretch(s->block_bytes);
    d->waits = 0;
    d->spliced = 0;
    d->since = now_seconds();
    s->ready = s->filling;
    s->ready_goes_to_direct = 0;
    memset(&s->filling, 0, sizeof s->filling);
    give_block(s, w);
    s->slots[w->slot].block_goes_on = 1;
    d->worker = w;
}

/* A spliced block whose end came with the stream's end, or whose worker
 * is gone, is done without a last part to feed. */
static void end_direct(Stream *s) {
    Direct *d = &s->direct;
    Worker *w = d->worker;
    if (w == NULL) return;
    if (w->in_fd < 0 && d->left > 0 && !s->at_end) stream_read_the_rest(s);
    if (s->ready.data != NULL && s->ready_goes_to_direct && w->in_fd < 0) {
        /* The rest of a gone worker's block. */
        hold_release(&s->pool, s->ready.held_first);
        buffer_give(&s->buffers, s->ready.data, s->ready.cap);
        memset(&s->ready, 0, sizeof s->ready);
        s->ready_goes_to_direct = 0;
        d->worker = NULL;
        ++s->blocks_fed;
        stream_try_cut(s);
    } else if (d->left == 0 && s->at_end && s->filling.len == 0 && s->ready.data == NULL) {
        d->worker = NULL;
        ++s->blocks_fed;
    }
}

/* --round-robin: gives waiting blocks to workers whose last block is all
 * in their pipe, and closes those pipes once no block will come. */
static void dispatch(Feeder *f, const FeedView *v, Worker *workers, uint64_t slots) {
    Stream *s = f->self;
    end_direct(s);
    const int closing = v->stopping || v->halted || stream_done(s);
    for (uint64_t k = 0; k < slots; ++k) {
        uint64_t i = ((uint64_t)s->next_rr + k) % slots;
        Worker *w = &workers[i];
        if (w->pid <= 0 || w->in_fd < 0 || s->slots[w->slot].segment < 2) continue;
        /* Only the worker being spliced into takes the end of its block. */
        if (s->direct.worker != NULL && !closing) {
            if (w == s->direct.worker && s->ready.data != NULL && s->ready_goes_to_direct)
                give_block(s, w);
            continue;
        }
        if (!closing && !has_block(s) && stream_may_splice_next(s)) {
            splice_next(s, w);
            s->next_rr = (int)((i + 1) % slots);
            continue;
        }
        if (closing) {
            close(w->in_fd);
            w->in_fd = -1;
        } else if (has_block(s)) {
            give_block(s, w);
            s->next_rr = (int)((i + 1) % slots);
        }
    }
    tell(f);
}

static uint64_t reserve(Feeder *f, uint64_t descriptors) {
    Stream *s = f->self;
    if (!s->may_hold) return descriptors;
    descriptors = hold_reserve(&s->pool, descriptors);
    if (s->pool.limit == 0) s->may_hold = 0;
    return descriptors;
}

static int prepare(Feeder *f, uint64_t slots) {
    Stream *s = f->self;
    s->slots = calloc(slots, sizeof *s->slots);
    if (s->slots == NULL) {
        complain("out of memory for %" PRIu64 " workers", slots);
        return EXIT_FAILURE_RUN;
    }
    return 0;
}

static int ready(Feeder *f, uint64_t index) {
    (void)index;
    return has_block(f->self);
}

static int range(Feeder *f, uint64_t index, ByteRange *out) {
    (void)index;
    const Stream *s = f->self;
    out->start = s->ready.start;
    out->end = s->ready.start + s->ready.len;
    return 0;
}

static int start(Feeder *f, Worker *w) {
    Stream *s = f->self;
    memset(&s->slots[w->slot], 0, sizeof s->slots[w->slot]);
    give_block(s, w);
    tell(f);
    return 0;
}

static void release(Feeder *f, Worker *w) { release_block(f->self, w); }

/* Progress counts a stream's blocks once all their bytes are in a pipe. */
static uint64_t bytes_done(Feeder *f, const Worker *workers, uint64_t slots, uint64_t *units) {
    (void)workers;
    (void)slots;
    const Stream *s = f->self;
    *units = s->blocks_fed;
    return s->bytes_fed;
}

/* The stream itself while it should be read, and the pipe a spliced block
 * waits for room in. */
static int poll_fds(Feeder *f, const FeedView *v, struct pollfd *fds) {
    const Stream *s = f->self;
    int n = 0;
    if (stream_wants_input(s, v)) {
        fds[n].fd = s->fd;
        fds[n++].events = POLLIN;
    }
    const Direct *d = &s->direct;
    if (d->worker != NULL && d->waits && d->worker->in_fd >= 0) {
        fds[n].fd = d->worker->in_fd;
        fds[n++].events = POLLOUT;
    }
    return n;
}

static void serve(Feeder *f, const FeedView *v, const struct pollfd *fds, int n) {
    Stream *s = f->self;
    for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].events == POLLIN && !stream_wants_input(s, v)) continue;
        stream_read(s, v);
    }
    tell(f);
}

static void close_feed(Feeder *f) {
    Stream *s = f->self;
    if (s == NULL) return;
    hold_close(&s->pool);
    buffer_give(&s->buffers, s->filling.data, s->filling.cap);
    buffer_give(&s->buffers, s->ready.data, s->ready.cap);
    s->filling.data = s->ready.data = NULL;
    buffers_free(&s->buffers);
    free(s->header);
    free(s->slots);
    free(s);
    f->self = NULL;
}

int feed_stream(Feeder *f, const RunArgs *a) {
    memset(f, 0, sizeof *f);
    if (isatty(STDIN_FILENO)) {
        complain("-: standard input is a terminal; pipe the stream in "
                 "(producer | vorlane run [OPTIONS] - -- COMMAND)");
        return EXIT_USAGE;
    }
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0) {
        complain("-: %s", strerror(errno));
        return EXIT_FAILURE_RUN;
    }
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    if (a->block_bytes > UINT64_MAX / 2 - SEEK_STEP_BYTES - page) {
        complain("%s: %" PRIu64 " bytes is too large a block", a->block_typed, a->block_bytes);
        return EXIT_USAGE;
    }
    Stream *s = calloc(1, sizeof *s);
    if (s == NULL) {
        complain("out of memory");
        return EXIT_FAILURE_RUN;
    }
    s->args = a;
    s->planning = &a->planning;
    s->fd = STDIN_FILENO;
    /* The writer then wakes once per MiB instead of once per 64 KiB; the
     * system may refuse, and the pipe works as it is. */
    if (S_ISFIFO(st.st_mode)) fcntl(s->fd, F_SETPIPE_SZ, PIPE_BUFFER_BYTES);
    s->block_bytes = a->block_bytes;
    s->buffers.cap = (s->block_bytes + SEEK_STEP_BYTES + page - 1) / page * page;
    s->header_wanted = a->header;
    s->cut_at = s->block_bytes;
    /* Splicing needs a pipe on both sides, and a record end that the bytes
     * around the block's size alone tell: a CSV rule's state depends on
     * every byte before. A worker per block is started only once its block
     * is cut (its environment tells the block's end), so its bytes are held
     * here whatever the way. */
    s->may_splice = a->round_robin && a->planning.csv_typed == NULL && !a->no_stdin &&
                    S_ISFIFO(st.st_mode);
    /* Holding a block in pipes needs the same, in either way of running
     * workers; the stretch read must hold a whole delimiter that ends in
     * it. */
    const uint64_t stretch = block_stretch(s->block_bytes);
    s->may_hold = a->planning.csv_typed == NULL && !a->no_stdin && S_ISFIFO(st.st_mode) &&
                  stretch >= MIN_STRETCH_BYTES && a->planning.delimiter_len < stretch;

    f->self = s;
    f->unit = a->round_robin ? "worker" : "block";
    f->count = UINT64_MAX; /* known once the stream ends */
    f->reserve = reserve;
    f->prepare = prepare;
    f->ready = ready;
    f->range = range;
    f->start = start;
    f->feed = feed;
    f->release = release;
    f->bytes_done = bytes_done;
    f->poll = poll_fds;
    f->serve = serve;
    f->dispatch = a->round_robin ? dispatch : NULL;
    f->close = close_feed;
    return 0;
}
