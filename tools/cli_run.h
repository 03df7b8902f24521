/* The command line of `vorlane run`, and the statuses and sizes every
 * file of `run` shares. The files of `run` stand in layers, each calling
 * only the layers under it:
 *
 *   cli_run.c        the command: input kind chosen, feeder made, run, status
 *   cli_loop.c       the scheduler's loop: what starts when, signals, stop
 *   cli_sched.c      the scheduler's workers: start, end, --halt, outputs
 *   cli_feed_*.c     the feeders, one per input kind (cli_worker.h, cli_feeders.h)
 *   cli_stream_*.c   the pieces of the stream's feeder (cli_stream.h)
 *   cli_spawn.c, cli_signals.c, cli_spill.c, cli_print.c, cli_report.c,
 *   cli_joblog.c, cli_progress.c, cli_watch.c   (cli_run_parts.h)
 *   cli_run_args.c, cli_halt.c                   (this header)
 */
#ifndef VORLANE_CLI_RUN_H
#define VORLANE_CLI_RUN_H

#include "cli.h"

#include <signal.h>
#include <sys/types.h>

/* GNU parallel's cap on the count of failed workers in the exit status. */
#define MAX_FAILED_STATUS 101
#define EXIT_OWN_FAILURE 255
/* Largest pipe buffer asked for: fewer wake-ups per partition. */
#define PIPE_BUFFER_BYTES (1 << 20)

/* The command line of `vorlane run`. */
typedef struct {
    Planning planning;
    uint64_t jobs;
    int has_jobs;
    int keep_order;
    int tag;
    int header;
    uint64_t header_records; /* how many records --header puts first */
    const char *header_lines_typed;
    const char *no_header_typed;
    int no_stdin;
    int progress;
    const char *joblog;
    /* --halt: after `halt_after` failures (or successes, with
     * `halt_on_success`) start nothing more, and with `halt_now` stop what
     * runs. 0: never. */
    uint64_t halt_after;
    int halt_on_success;
    int halt_now;
    const char *file; /* "-": standard input, read as a stream */
    int stream;
    uint64_t block_bytes; /* with a stream: the size blocks are cut at */
    const char *block_typed;
    int round_robin;
    char **command; /* NULL-terminated */
} RunArgs;

/* The state we were started in, which the workers (and the processes
 * that decode for them) get back. */
typedef struct {
    pid_t self;
    sigset_t start_mask;
    sigset_t ignored_at_start; /* among the signals we touch */
} SignalState;

/* Parses and checks the whole command line. Returns 0, -1 after --help or
 * --version, or an exit status after complaining. (cli_run_args.c) */
int parse_run_args(int argc, char **argv, RunArgs *a);

/* ---- --halt (cli_halt.c) ------------------------------------------------- */

/* Parses the value of --halt into `a`. Returns 0 or EXIT_USAGE. */
int parse_halt(RunArgs *a, const char *typed, const char *value);

/* Whether --halt's count is met by `failed` and `succeeded` partitions. */
int halt_reached(const RunArgs *a, uint64_t failed, uint64_t succeeded);

#endif /* VORLANE_CLI_RUN_H */
