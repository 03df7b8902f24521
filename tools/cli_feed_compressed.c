/* The feeder of a compressed file's partitions: each partition reaches its
 * worker from a decoder process of its own started beside it, never
 * through our loop: each partition is decoded in its own process, as its
 * worker runs. A partition whose data is damaged stops its worker
 * (SIGTERM, after the decoder's message), so that worker fails and the
 * others go on.
 *
 * start_decoder is the one place that decodes for a worker: where a pull
 * reader of the library serves, it is the call to change. */
#define _GNU_SOURCE

#include "cli_input.h"
#include "cli_feeders.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

typedef struct {
    Input *in;
    const RunArgs *args;
    const SignalState *signals;
    pid_t *decoders; /* per slot; 0: none, or waited for */
    uint64_t done_bytes;
} CompressedFeed;

/* Starts the process that decodes `part` into `pipe_write`, the input of
 * worker `worker`; it stops that worker if the data is damaged. Returns its
 * pid, or -1 with errno set. */
static pid_t start_decoder(const CompressedFeed *s, uint64_t index, int pipe_write, pid_t worker) {
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    /* The child: it dies with us, writes with blocking writes, and takes a
     * worker that stopped reading (EPIPE) as the end of its work. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(EXIT_OWN_FAILURE);
    signal(SIGPIPE, SIG_IGN);
    sigprocmask(SIG_SETMASK, &s->signals->start_mask, NULL);
    fcntl(pipe_write, F_SETFL, 0);
    int err = input_write_compressed(s->in, &s->in->parts[index], pipe_write);
    if (err == 0 || err == EPIPE) _exit(0);
    if (err > 0) complain("%s: partition %" PRIu64 ": %s", s->in->name, index, strerror(err));
    kill(worker, SIGTERM);
    _exit(EXIT_FAILURE_RUN);
}

/* A decoder outlives its worker only while it still has bytes for a pipe
 * nobody will read to the end (the worker left early, or a process it
 * started holds the pipe): as with a plain partition, feeding stops when
 * the worker ends. Waiting for it here means no decoder is left behind
 * when we exit. Its pid is still ours to signal: it is not yet waited for. */
static void end_decoder(pid_t *decoder) {
    if (*decoder <= 0) return;
    kill(*decoder, SIGKILL);
    while (waitpid(*decoder, NULL, 0) < 0 && errno == EINTR) {
    }
    *decoder = 0;
}

static int prepare(Feeder *f, uint64_t slots) {
    CompressedFeed *s = f->self;
    s->decoders = calloc(slots, sizeof *s->decoders);
    if (s->decoders == NULL) {
        complain("out of memory for %" PRIu64 " workers", slots);
        return EXIT_FAILURE_RUN;
    }
    /* The header goes first from the workers' decoders. */
    if (s->args->header)
        return input_compressed_header(s->in, &s->args->planning, s->args->header_records,
                                       s->in->length);
    return 0;
}

static int ready(Feeder *f, uint64_t index) { return index < f->count; }

static int range(Feeder *f, uint64_t index, ByteRange *out) {
    CompressedFeed *s = f->self;
    return input_chunk(s->in, index, out) == 0 ? 0 : -1;
}

static int start(Feeder *f, Worker *w) {
    CompressedFeed *s = f->self;
    s->decoders[w->slot] = 0;
    if (w->in_fd < 0) return 0; /* --no-stdin: the worker reads its range itself */
    /* Without a decoder the worker would read an empty input as if it were
     * its partition. */
    pid_t decoder = start_decoder(s, w->index, w->in_fd, w->pid);
    int err = errno;
    close(w->in_fd);
    w->in_fd = -1;
    if (decoder < 0) {
        complain("cannot start the decoder of worker %" PRIu64 ": %s", w->index, strerror(err));
        kill(w->pid, SIGKILL);
        return -1;
    }
    s->decoders[w->slot] = decoder;
    return 0;
}

/* Never called: a decoder feeds its worker, and the worker's pipe is the
 * decoder's from the start. */
static int feed(Feeder *f, Worker *w) {
    (void)f;
    (void)w;
    return 0;
}

static void release(Feeder *f, Worker *w) {
    CompressedFeed *s = f->self;
    end_decoder(&s->decoders[w->slot]);
    s->done_bytes += w->last - w->first;
}

/* A decoder that finished before its worker did. */
static int child_ended(Feeder *f, Worker *workers, uint64_t slots, pid_t pid) {
    CompressedFeed *s = f->self;
    for (uint64_t i = 0; i < slots; ++i)
        if (s->decoders[workers[i].slot] == pid) {
            s->decoders[workers[i].slot] = 0;
            return 1;
        }
    return 0;
}

static uint64_t bytes_done(Feeder *f, const Worker *workers, uint64_t slots, uint64_t *units) {
    (void)workers;
    (void)slots;
    (void)units;
    CompressedFeed *s = f->self;
    return s->done_bytes;
}

static void close_feed(Feeder *f) {
    CompressedFeed *s = f->self;
    if (s == NULL) return;
    free(s->decoders);
    free(s);
    f->self = NULL;
}

int feed_compressed(Feeder *f, Input *in, const RunArgs *a, uint64_t count,
                    const SignalState *signals) {
    memset(f, 0, sizeof *f);
    CompressedFeed *s = calloc(1, sizeof *s);
    if (s == NULL) {
        complain("out of memory");
        return EXIT_FAILURE_RUN;
    }
    s->in = in;
    s->args = a;
    s->signals = signals;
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
    f->child_ended = child_ended;
    f->bytes_done = bytes_done;
    f->close = close_feed;
    return 0;
}
