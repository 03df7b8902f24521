/* A worker as the scheduler sees it, and the one interface through which
 * the scheduler feeds workers whatever the input: a file's partitions
 * (cli_feed_file.c), a compressed file's (cli_feed_compressed.c) or a
 * stream's blocks (cli_feed_stream.c). The scheduler knows no input kind:
 * it asks the feeder whether a next input is ready and what range it
 * spans, hands it each worker it starts, lets it feed the worker's pipe as
 * the pipe drains, and gives the worker back when it ends. A feeder never
 * calls the scheduler: what it has to say it returns, or leaves in
 * `failed` and `input_failed` for the loop to act on. */
#ifndef VORLANE_CLI_WORKER_H
#define VORLANE_CLI_WORKER_H

#include "cli_run.h"

#include <poll.h>
#include <sys/types.h>
#include <time.h>

/* One worker slot. */
typedef struct {
    pid_t pid;      /* 0: the slot is free */
    uint64_t slot;  /* its place in the table: the key of a feeder's own state */
    uint64_t index; /* the partition, block or (--round-robin) worker number */
    int in_fd;      /* write end of its input pipe; -1 once fed or given up */
    int out_fd;     /* its spill file */
    /* The bytes its input spans, for messages, --joblog and progress: its
     * (first) partition's or block's start, and its (last) one's end. */
    uint64_t first, last;
    uint64_t sent;  /* bytes of its input --joblog counts as sent */
    uint64_t fed;   /* bytes put into its pipe so far */
    int fed_all;    /* all it has is in its pipe: the pipe is not waited on */
    int room_err;   /* its output's folder was full while it ran: the errno */
    struct timespec started; /* wall clock, for --joblog */
    double started_at;       /* monotonic */
    /* How long its pipe is left to drain (let_pipe_drain; 0 before the
     * first wait), and when the current wait began (0: none). */
    double drain_wait;
    double drain_since;
} Worker;

/* What a feeder may know of the run. */
typedef struct {
    int stopping;    /* a signal, a reader gone, our own failure, a halt `now` */
    int halted;      /* --halt was reached: nothing more starts */
    int spawn_error; /* COMMAND cannot be started */
    int all_busy;    /* every slot has a worker */
} FeedView;

typedef struct Feeder Feeder;
struct Feeder {
    const char *unit; /* what a worker gets, for messages: "partition", "block", "worker" */
    uint64_t count;   /* inputs to run; UINT64_MAX while a stream goes on */
    uint64_t bytes;   /* all its bytes, for progress; 0: not known */
    int failed;       /* it failed on its own (complained): the run fails */
    int input_failed; /* reading the input failed: what was read still ran */
    void *self;       /* the feeder's own state */

    /* Sets aside descriptors of its own out of `descriptors`; returns what
     * is left for the workers. NULL: none. */
    uint64_t (*reserve)(Feeder *f, uint64_t descriptors);
    /* Once the slots are counted: per-slot state, the header. Returns 0 or
     * an exit status after complaining. */
    int (*prepare)(Feeder *f, uint64_t slots);
    /* Whether the input of worker `index` is ready to start. */
    int (*ready)(Feeder *f, uint64_t index);
    /* The range worker `index` gets, for its environment. Returns 0 or -1
     * after complaining. */
    int (*range)(Feeder *f, uint64_t index, ByteRange *out);
    /* Starts a worker's input (its pid, index, in_fd, first and last set;
     * in_fd is the feeder's to close). Returns 0 or -1 after complaining. */
    int (*start)(Feeder *f, Worker *w);
    /* Moves as much of the worker's input into its pipe as fits now.
     * Returns 0, or -1 after complaining. */
    int (*feed)(Feeder *f, Worker *w);
    /* The worker ended: what its input holds is let go. */
    void (*release)(Feeder *f, Worker *w);
    /* Bytes of input done (and inputs done: *units comes in as the count
     * of ended workers) for the progress line. */
    uint64_t (*bytes_done)(Feeder *f, const Worker *workers, uint64_t slots, uint64_t *units);
    /* A process of the feeder's own ended: whether `pid` was one. NULL:
     * it starts none. */
    int (*child_ended)(Feeder *f, Worker *workers, uint64_t slots, pid_t pid);
    /* Descriptors of its own to wait on (at most 2), with the events: the
     * count. NULL: none. */
    int (*poll)(Feeder *f, const FeedView *v, struct pollfd *fds);
    /* What poll asked for has happened (fds as poll filled them, with
     * their revents). */
    void (*serve)(Feeder *f, const FeedView *v, const struct pollfd *fds, int n);
    /* Gives inputs to running workers that have taken all of theirs
     * (--round-robin). NULL: workers get one input each. */
    void (*dispatch)(Feeder *f, const FeedView *v, Worker *workers, uint64_t slots);
    /* Lets go of everything. */
    void (*close)(Feeder *f);
};

#endif /* VORLANE_CLI_WORKER_H */
