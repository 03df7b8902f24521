/* Standard input as a stream: read once, front to back, into blocks of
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

#include "cli_run.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* Reads take at most this much, so that the blocks cut and the workers fed
 * keep pace with a stream that never pauses. */
#define READ_STEP_BYTES (UINT64_C(1) << 20)
/* Past a block's size, the stream is read this much at a time to find the
 * record end that closes the block: records are short next to it. */
#define SEEK_STEP_BYTES (UINT64_C(64) << 10)

/* Blocks are kept out of the workers' forks: a fork would otherwise copy
 * the page tables of every block in memory and leave each of their pages
 * to fault once more at our next write, for a child that execs at once. */
static uint8_t *map_buffer(uint64_t cap) {
    void *p = mmap(NULL, (size_t)cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return NULL;
    madvise(p, (size_t)cap, MADV_DONTFORK);
    return p;
}

/* A buffer of the usual capacity, a spare one when there is. */
static uint8_t *take_buffer(Stream *s) {
    if (s->spare_count > 0) return s->spares[--s->spare_count];
    return map_buffer(s->spare_cap);
}

/* Keeps a buffer of the usual capacity for the next block; a grown one (it
 * held a long record) goes back to the system. */
static void give_back(Stream *s, uint8_t *data, uint64_t cap) {
    if (data == NULL) return;
    const int room = (int)(sizeof s->spares / sizeof s->spares[0]);
    if (cap == s->spare_cap && s->spare_count < room) s->spares[s->spare_count++] = data;
    else munmap(data, (size_t)cap);
}

/* Where the first search for a block's end is worth making. The byte
 * searches go on from where they stopped; a CSV rule reads the block from
 * its start each time (the state at its end depends on every byte), so it
 * first waits for a step of bytes past the block's size. */
static uint64_t first_look_at(const Run *r) {
    const Stream *s = r->stream;
    if (r->args->planning.csv_typed == NULL) return s->cut_at;
    /* An eighth of a block past its size holds a record end but for rare
     * long records, and costs a small block no more than that. */
    uint64_t step = s->block_bytes / 8;
    if (step > SEEK_STEP_BYTES) step = SEEK_STEP_BYTES;
    if (step < 256) step = 256;
    return s->cut_at + step;
}

static int start_filling(Run *r, uint64_t start) {
    Stream *s = r->stream;
    memset(&s->filling, 0, sizeof s->filling);
    s->filling.data = take_buffer(s);
    if (s->filling.data == NULL) {
        complain("-: cannot hold a block of %" PRIu64 " bytes in memory: %s", s->block_bytes,
                 strerror(errno));
        fail_run(r);
        s->at_end = 1;
        return -1;
    }
    s->filling.cap = s->spare_cap;
    s->filling.start = start;
    s->cut_at = s->block_bytes;
    s->retry_at = first_look_at(r);
    return 0;
}

static int may_splice_next(const Run *r);

/* The last stretch of a spliced block is read, to find the record end
 * after its size: the stretch is this much of the block, at most. Records
 * are short next to it; a longer one is read to its end all the same. */
#define MIN_STRETCH_BYTES 256
static uint64_t read_stretch(const Stream *s) {
    return s->block_bytes / 4 < SEEK_STEP_BYTES ? s->block_bytes / 4 : SEEK_STEP_BYTES;
}

int stream_open(Run *r, Stream *s) {
    memset(s, 0, sizeof *s);
    s->fd = STDIN_FILENO;
    if (isatty(s->fd)) {
        complain("-: standard input is a terminal; pipe the stream in "
                 "(producer | vorlane run [OPTIONS] - -- COMMAND)");
        return EXIT_USAGE;
    }
    struct stat st;
    if (fstat(s->fd, &st) != 0) {
        complain("-: %s", strerror(errno));
        return EXIT_FAILURE_RUN;
    }
    /* The writer then wakes once per MiB instead of once per 64 KiB; the
     * system may refuse, and the pipe works as it is. */
    if (S_ISFIFO(st.st_mode)) fcntl(s->fd, F_SETPIPE_SZ, PIPE_BUFFER_BYTES);
    s->block_bytes = r->args->block_bytes;
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    if (s->block_bytes > UINT64_MAX / 2 - SEEK_STEP_BYTES - page) {
        complain("%s: %" PRIu64 " bytes is too large a block", r->args->block_typed,
                 s->block_bytes);
        return EXIT_USAGE;
    }
    s->spare_cap = (s->block_bytes + SEEK_STEP_BYTES + page - 1) / page * page;
    s->header_wanted = r->args->header;
    s->cut_at = s->block_bytes;
    /* Splicing needs a pipe on both sides, and a record end that the bytes
     * around the block's size alone tell: a CSV rule's state depends on
     * every byte before. A worker per block is started only once its block
     * is cut (its environment tells the block's end), so its bytes are held
     * here whatever the way. */
    s->may_splice = r->args->round_robin && r->args->planning.csv_typed == NULL &&
                    !r->args->no_stdin && S_ISFIFO(st.st_mode);
    /* Holding a block in pipes needs the same, in either way of running
     * workers; the stretch read must hold a whole delimiter that ends in
     * it. */
    const uint64_t stretch = read_stretch(s);
    s->may_hold = r->args->planning.csv_typed == NULL && !r->args->no_stdin &&
                  S_ISFIFO(st.st_mode) && stretch >= MIN_STRETCH_BYTES &&
                  r->args->planning.delimiter_len < stretch;
    r->stream = s;
    return 0;
}

void stream_close(Stream *s) {
    stream_close_holders(s);
    give_back(s, s->filling.data, s->filling.cap);
    give_back(s, s->ready.data, s->ready.cap);
    s->filling.data = s->ready.data = NULL;
    while (s->spare_count > 0) munmap(s->spares[--s->spare_count], (size_t)s->spare_cap);
    free(s->header);
    s->header = NULL;
}

/* The end of a spliced block is its worker's alone. */
int stream_has_block(const Run *r) {
    return r->stream->ready.data != NULL && !r->stream->ready_goes_to_direct;
}

int stream_done(const Run *r) {
    const Stream *s = r->stream;
    return s->at_end && s->ready.data == NULL && s->filling.len == 0;
}

int stream_wants_input(const Run *r) {
    const Stream *s = r->stream;
    if (s->at_end || stopping(r) || r->halted || r->spawn_error) return 0;
    /* Splicing waits until the bytes held for the block are in the pipe;
     * the pipe's room is waited for by the loop meanwhile. */
    if (s->direct != NULL && s->direct_left > 0)
        return s->direct->segment >= 2 && s->direct->in_fd >= 0 && !s->direct_waits;
    /* A block that can still be spliced waits in the stream's pipe for a
     * worker to be free, rather than being read here: the producer then
     * waits for the workers, as it would for one reader. */
    if (r->running >= r->slots && !s->workers_slow && may_splice_next(r)) return 0;
    /* While a cut block waits for a worker, the next one is read up to its
     * size and no further: memory stays at the blocks in flight. */
    return s->ready.data == NULL || s->filling.len < s->cut_at;
}

/* With --header: the stream's first records, once they have all arrived
 * (or the stream ended). Returns whether they are known. */
static int find_header(Run *r) {
    Stream *s = r->stream;
    Input view;
    memset(&view, 0, sizeof view);
    view.base = s->filling.data;
    view.length = s->filling.len - s->filling.held;
    uint64_t end = header_end(&view, &r->args->planning, r->args->header_records);
    /* Records that reach the end of what was read may go on in the bytes
     * still to come. */
    if (end >= s->filling.len && !s->at_end) return 0;
    s->header = malloc(end > 0 ? end : 1);
    if (s->header == NULL) {
        complain("out of memory for a header of %" PRIu64 " bytes", end);
        fail_run(r);
        s->at_end = 1;
        return 0;
    }
    memcpy(s->header, s->filling.data, end);
    s->header_len = end;
    s->header_known = 1;
    return 1;
}

/* Cuts the filling block when its end has arrived (or the stream ended),
 * leaving the bytes after the cut as the start of the next. */
static void try_cut(Run *r) {
    Stream *s = r->stream;
    Block *f = &s->filling;
    if (s->ready.data != NULL || f->data == NULL) return;
    const int first = f->start == 0;
    if (first && s->header_wanted && !s->header_known && !find_header(r)) return;
    /* The first block holds the whole header, however long. */
    uint64_t from = s->cut_at - 1;
    if (first && s->header_len > s->block_bytes) from = s->header_len - 1;
    uint64_t end = 0;
    const uint64_t held = f->held;
    if (f->len > from && f->len >= s->retry_at) {
        uint64_t look_from = r->args->planning.csv_typed != NULL || s->retry_at <= from
                                 ? from
                                 : s->retry_at - 1;
        /* Holding stops a stretch before the block's size: the end is
         * looked for in memory. */
        if (look_from < held) look_from = held;
        end = stream_record_end(&r->args->planning, f->data, f->len - held, look_from - held,
                                first);
        if (end != 0) end += held;
        if (end == 0) {
            /* A CSV rule reads the block again from its start: looking
             * again only once the bytes past the size have doubled keeps
             * a long record's cost linear. */
            uint64_t past = f->len - s->block_bytes;
            s->retry_at = r->args->planning.csv_typed != NULL
                              ? f->len + (past > SEEK_STEP_BYTES ? past : SEEK_STEP_BYTES)
                              : f->len + 1;
        }
    }
    if (end == 0 && s->at_end) end = f->len; /* the last block takes what is left */
    if (end == 0) return;

    s->ready = *f;
    s->ready.len = end;
    s->ready_goes_to_direct = s->direct != NULL;
    const uint64_t rest = f->len - end;
    memset(f, 0, sizeof *f);
    if (rest == 0 && s->at_end) return;
    if (start_filling(r, s->ready.start + end) != 0) return;
    if (rest > f->cap) {
        /* The rest of a grown block can outgrow a usual buffer. */
        give_back(s, f->data, f->cap);
        f->data = map_buffer(rest);
        f->cap = rest;
        if (f->data == NULL) {
            complain("-: cannot hold %" PRIu64 " bytes in memory: %s", rest, strerror(errno));
            fail_run(r);
            s->at_end = 1;
            return;
        }
    }
    memcpy(f->data, s->ready.data + (end - s->ready.held), rest);
    f->len = rest;
}

/* A full filling block that has not found its end doubles. */
static int grow_filling(Run *r) {
    Stream *s = r->stream;
    Block *f = &s->filling;
    uint64_t cap = f->cap * 2;
    void *p = mremap(f->data, (size_t)f->cap, (size_t)cap, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
        complain("-: a record of more than %" PRIu64 " bytes does not fit in memory: %s", f->len,
                 strerror(errno));
        fail_run(r);
        s->at_end = 1;
        return -1;
    }
    f->data = p;
    f->cap = cap;
    return 0;
}

/* The stream has ended, or failed: the filling block is cut with what it
 * has, or let go when it has nothing. */
static void stream_ended(Run *r, int error) {
    Stream *s = r->stream;
    Block *f = &s->filling;
    if (error != 0) {
        /* What was read still runs, as a stream that ended there. */
        s->read_error = error;
        complain("-: %s", strerror(error));
        r->input_failed = 1;
    }
    s->at_end = 1;
    if (f->len == 0) {
        stream_release_holders(s, f->held_first);
        give_back(s, f->data, f->cap);
        memset(f, 0, sizeof *f);
    }
    try_cut(r);
}

/* One read into the filling block's memory. Returns whether it took
 * bytes. */
static int read_once(Run *r) {
    Stream *s = r->stream;
    Block *f = &s->filling;
    uint64_t in_memory = f->len - f->held;
    if (in_memory == f->cap && grow_filling(r) != 0) return 0;
    uint64_t want = f->len < s->cut_at ? s->cut_at - f->len : SEEK_STEP_BYTES;
    if (want > READ_STEP_BYTES) want = READ_STEP_BYTES;
    if (want > f->cap - in_memory) want = f->cap - in_memory;
    ssize_t n = read(s->fd, f->data + in_memory, (size_t)want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    if (n <= 0) {
        stream_ended(r, n < 0 ? errno : 0);
        return 0;
    }
    f->len += (uint64_t)n;
    try_cut(r);
    return 1;
}

/* Takes what the stream has now into the filling block, by splicing into
 * its pipes while it may be held there, by reading otherwise. Returns
 * whether it took bytes. */
static int take_once(Run *r) {
    Stream *s = r->stream;
    if (s->filling.data == NULL && start_filling(r, 0) != 0) return 0;
    /* The first block finds the header in memory. */
    if (s->may_hold && !(s->filling.start == 0 && s->header_wanted)) {
        /* The block's size, less the stretch read: cut_at is less than a
         * block when the block's start was spliced into its worker. */
        const uint64_t stretch = read_stretch(s);
        switch (stream_hold(s, s->cut_at > stretch ? s->cut_at - stretch : 0)) {
        case 1:
            return 1;
        case 0:
            return 0;
        case -2:
            stream_ended(r, 0);
            return 0;
        case -3:
            stream_ended(r, errno);
            return 0;
        default:
            break; /* the rest of the block goes into memory */
        }
    }
    return read_once(r);
}

/* Reads that a loop turn may take: past this, the workers' pipes get a
 * turn. */
#define READS_PER_TURN 16

/* The rest of the direct worker's block is read into memory from here on,
 * up to its record end past the block's size. */
static void read_the_rest(Run *r) {
    Stream *s = r->stream;
    s->direct_left = 0;
    if (start_filling(r, s->direct_at) != 0) return;
    s->cut_at = s->block_bytes - (s->direct_at - s->direct_from);
    s->retry_at = first_look_at(r);
}

/* A worker that takes its pipe this fast is waited for when its pipe is
 * full: the stream goes no faster into memory than into that pipe. */
#define FAST_SPLICE_BYTES_PER_SECOND 4e8

int stream_waits_for(const Run *r) {
    const Stream *s = r->stream;
    if (s == NULL || s->direct == NULL || !s->direct_waits || s->direct->in_fd < 0) return -1;
    return s->direct->in_fd;
}

/* Moves stream bytes straight into the direct worker's pipe, as much as
 * both pipes allow now. When its pipe is full while ours holds bytes, a
 * fast worker is waited for; a slow one (a job that works on its bytes)
 * gets the rest of its block read into memory, as without splicing, so
 * that the stream goes on to the others. */
static void splice_on(Run *r) {
    Stream *s = r->stream;
    Worker *w = s->direct;
    int give_up = 0;
    for (int k = 0; k < READS_PER_TURN && s->direct_left > 0; ++k) {
        uint64_t want = s->direct_left < PIPE_BUFFER_BYTES ? s->direct_left : PIPE_BUFFER_BYTES;
        ssize_t n = splice(s->fd, NULL, w->in_fd, NULL, (size_t)want,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            s->direct_spliced += (uint64_t)n;
            s->direct_left -= (uint64_t)n;
            s->direct_at += (uint64_t)n;
            s->bytes_fed += (uint64_t)n;
            w->fed += (uint64_t)n;
            continue;
        }
        if (n == 0) {
            s->at_end = 1; /* the block ends with the stream */
            s->direct_left = 0;
            return;
        }
        if (errno == EINTR) continue;
        int queued = 0;
        if (errno == EAGAIN) {
            if (ioctl(s->fd, FIONREAD, &queued) != 0 || queued <= 0) return; /* ours is empty */
            /* Its pipe is full. */
            const double elapsed = now_seconds() - s->direct_since;
            if (elapsed < 0.005 ||
                (double)s->direct_spliced / elapsed >= FAST_SPLICE_BYTES_PER_SECOND) {
                s->direct_waits = 1;
                return;
            }
            give_up = 1;
            s->workers_slow = 1;
            break;
        }
        if (errno == EPIPE) {
            /* The worker stopped reading, its choice; the rest of its block
             * is read and let go, so that no other worker gets half of it. */
            close(w->in_fd);
            w->in_fd = -1;
            give_up = 1;
            break;
        }
        s->read_error = errno;
        complain("-: %s", strerror(errno));
        r->input_failed = 1;
        s->at_end = 1;
        s->direct_left = 0;
        return;
    }
    if (give_up) read_the_rest(r);
}

void stream_read(Run *r) {
    r->stream->direct_waits = 0;
    if (r->stream->direct != NULL && r->stream->direct_left > 0) {
        splice_on(r);
        if (r->stream->direct_left == 0 && !r->stream->at_end && r->stream->filling.data == NULL) {
            r->stream->workers_slow = 0; /* a whole block went by splicing */
            read_the_rest(r);
        }
        return;
    }
    /* A pipe holds what its writer has put in it so far, often less than a
     * read asks for: reading on while it has more saves a turn of the loop
     * (and its wait) for every piece. */
    for (int k = 0; k < READS_PER_TURN && take_once(r) && stream_wants_input(r); ++k) {
        int queued = 0;
        if (ioctl(r->stream->fd, FIONREAD, &queued) != 0 || queued <= 0) break;
    }
}

void stream_give_block(Run *r, Worker *w) {
    Stream *s = r->stream;
    const Block b = s->ready;
    memset(&s->ready, 0, sizeof s->ready);
    w->block = b.data;
    w->block_cap = b.cap;
    w->block_start = b.start;
    w->held = b.held_first;
    w->held_end = b.start + b.held;
    /* The header goes first on a worker's input, once: before each block
     * of its own, or before the first block of a long-lived worker, whose
     * reader takes the rest as rows. */
    const int workers_first = w->end[1] == 0;
    w->segment = 0;
    w->pos[0] = 0;
    w->end[0] = b.start > 0 && workers_first ? s->header_len : 0;
    if (workers_first) w->body_start = b.start;
    w->pos[1] = b.start;
    w->end[1] = b.start + b.len;
    w->block_goes_on = 0;
    if (s->ready_goes_to_direct) {
        /* The end of a block whose start is in the pipe already. */
        s->ready_goes_to_direct = 0;
        s->direct = NULL;
    } else {
        ++s->next_index;
    }
    try_cut(r); /* the filling block may hold its end already */
}

void stream_release_block(Run *r, Worker *w) {
    Stream *s = r->stream;
    stream_release_holders(s, w->held);
    w->held = NULL;
    if (w->block == NULL) return;
    if (w->segment >= 2) {
        if (!w->block_goes_on) ++s->blocks_fed;
        s->bytes_fed += w->end[1] - w->block_start;
    }
    give_back(s, w->block, w->block_cap);
    w->block = NULL;
}

/* Whether the next block may go to an idle worker by splicing: the bytes
 * held for it so far leave room for a stretch to splice before its size. */
static int may_splice_next(const Run *r) {
    const Stream *s = r->stream;
    if (!s->may_splice || s->direct != NULL || s->ready.data != NULL || s->at_end) return 0;
    const Block *f = &s->filling;
    /* The first block finds the header in memory. */
    if (f->data == NULL || f->start == 0) return 0;
    /* The stretch read must hold a whole delimiter that ends in it, and
     * leave the block a size to look for a record end from; blocks of a
     * few bytes are read whole. */
    const uint64_t stretch = read_stretch(s);
    if (stretch < MIN_STRETCH_BYTES || r->args->planning.delimiter_len >= stretch) return 0;
    return f->len + 2 * stretch < s->block_bytes;
}

/* Gives an idle worker the block being filled: what is held of it goes
 * from memory, the bulk by splicing after it. */
static void splice_next(Run *r, Worker *w) {
    Stream *s = r->stream;
    s->direct_from = s->filling.start;
    s->direct_at = s->filling.start + s->filling.len;
    s->direct_left = s->block_bytes - s->filling.len - read_stretch(s);
    s->direct_waits = 0;
    s->direct_spliced = 0;
    s->direct_since = now_seconds();
    s->ready = s->filling;
    s->ready_goes_to_direct = 0;
    memset(&s->filling, 0, sizeof s->filling);
    stream_give_block(r, w);
    w->block_goes_on = 1;
    s->direct = w;
}

/* A spliced block whose end came with the stream's end, or whose worker
 * is gone, is done without a last part to feed. */
static void end_direct(Run *r) {
    Stream *s = r->stream;
    Worker *w = s->direct;
    if (w == NULL) return;
    if (w->in_fd < 0 && s->direct_left > 0 && !s->at_end) read_the_rest(r);
    if (s->ready.data != NULL && s->ready_goes_to_direct && w->in_fd < 0) {
        /* The rest of a gone worker's block. */
        stream_release_holders(s, s->ready.held_first);
        give_back(s, s->ready.data, s->ready.cap);
        memset(&s->ready, 0, sizeof s->ready);
        s->ready_goes_to_direct = 0;
        s->direct = NULL;
        ++s->blocks_fed;
        try_cut(r);
    } else if (s->direct_left == 0 && s->at_end && s->filling.len == 0 && s->ready.data == NULL) {
        s->direct = NULL;
        ++s->blocks_fed;
    }
}

void stream_dispatch(Run *r) {
    Stream *s = r->stream;
    if (!r->args->round_robin) return;
    end_direct(r);
    const int closing = stopping(r) || r->halted || stream_done(r);
    for (uint64_t k = 0; k < r->slots; ++k) {
        uint64_t i = ((uint64_t)s->next_rr + k) % r->slots;
        Worker *w = &r->workers[i];
        if (w->pid <= 0 || w->in_fd < 0 || w->segment < 2) continue;
        /* Only the worker being spliced into takes the end of its block. */
        if (s->direct != NULL && !closing) {
            if (w == s->direct && s->ready.data != NULL && s->ready_goes_to_direct)
                stream_give_block(r, w);
            continue;
        }
        if (!closing && !stream_has_block(r) && may_splice_next(r)) {
            splice_next(r, w);
            s->next_rr = (int)((i + 1) % r->slots);
            continue;
        }
        if (closing) {
            close(w->in_fd);
            w->in_fd = -1;
        } else if (stream_has_block(r)) {
            stream_give_block(r, w);
            s->next_rr = (int)((i + 1) % r->slots);
        }
    }
}
