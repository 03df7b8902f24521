/* The scheduler of `vorlane run`: the worker slots, what starts when, the
 * signals, --halt, the stop and how it is pushed through, the outputs and
 * what the run ends with. It knows no input kind: every input reaches the
 * workers through a Feeder (cli_worker.h). */
#ifndef VORLANE_CLI_SCHED_H
#define VORLANE_CLI_SCHED_H

#include "cli_run_parts.h"

/* One run: the worker slots, what the workers get back of the state we
 * started in, and how the run is going. */
typedef struct {
    const RunArgs *args;
    Feeder *feeder;
    Worker *workers;
    uint64_t slots;
    uint64_t running;
    uint64_t next_start;
    /* -k: outputs of ended workers wait here until their turn. */
    int *pending;
    uint64_t lookahead;
    uint64_t next_emit;
    Spawn spawn;
    SignalState signals;
    pid_t watcher;
    int devnull;
    int signal_fd;
    int joblog_fd; /* -1: no --joblog */
    int probe_fd;  /* an empty spill file: room left for the outputs (spill_room) */
    int watch_stdout; /* standard output can tell us its reader has gone */
    Tally tally;
    int stop_acted; /* the running workers were asked to end (SIGTERM) */
    /* Stopping: when it began, and how far the workers have been pushed. */
    double stop_began;
    int escalation;
    Progress progress;
    uint64_t done; /* workers ended */
} Run;

/* Our own failure while workers run: the loop starts nothing more and asks
 * the running workers to end. */
static inline void fail_run(Run *r) { r->tally.own_failure = 1; }

/* ---- The workers (cli_sched.c) ------------------------------------- */

/* Whether the run is ending: nothing more is started then. */
int stopping(const Run *r);

/* Closes every input pipe still open: the workers see their input end. */
void stop_feeding(Run *r);

/* What a failure (ours or the feeder's), a reader gone or a halt `now`
 * asked for: feeding stops and the running workers are asked to end, once. */
void act_on_stop(Run *r);

/* What the feeder may know of the run now. */
FeedView feed_view(const Run *r);

/* Prints the output of worker `index` (its spill file `fd`), then closes
 * it. A reader gone stops the run; any other failed write fails it. */
void emit_output(Run *r, int fd, uint64_t index);

/* Starts the next input in `w`. Returns 0, or -1 after complaining (the run
 * has failed, or COMMAND cannot be started). */
int start_worker(Run *r, Worker *w);

/* Collects every worker (or feeder's process) that has ended, without
 * waiting. */
void reap(Run *r);

/* ---- The loop (cli_loop.c) ------------------------------------------------- */

/* Runs the workers until every input has run or the run has stopped; with
 * -k, the outputs still waiting are printed in order; the progress line
 * ends and the summary is told. r is set up (cli_run.c). */
void run_workers(Run *r);

#endif /* VORLANE_CLI_SCHED_H */
