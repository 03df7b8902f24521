/* The pieces the scheduler of `vorlane run` is made of, each in a file of
 * its own and none calling the scheduler: spill files, the progress line,
 * signals, starting a worker, the watcher that outlives us, --joblog,
 * printing outputs and the messages. */
#ifndef VORLANE_CLI_RUN_PARTS_H
#define VORLANE_CLI_RUN_PARTS_H

#include "cli_worker.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

/* ---- Worker output (cli_spill.c) ----------------------------------------- */

/* An unlinked temporary file in $TMPDIR (default /tmp), open for reading
 * and writing, close-on-exec. Returns the descriptor, or -1 with errno. */
int spill_open(void);

/* Copies the whole of a spill file to `out_fd`. Returns 0 or an errno. */
int spill_emit(int fd, int out_fd);

/* The same, with `tag` (NUL-terminated) before every line; a last line
 * without a line end gets one. Returns 0 or an errno. */
int spill_emit_tagged(int fd, int out_fd, const char *tag);

/* The folder spill files go to, for messages. */
const char *spill_where(void);

/* Whether the file system of the spill files can take one more block now,
 * asked on `probe` (an empty spill file of spill_open's): 0, or the errno
 * that says it cannot (ENOSPC, EDQUOT, EIO). A worker whose output went
 * there while it was full may have lost some. */
int spill_room(int probe);

/* ---- A slow reader's pipe (cli_drain.c) ------------------------------------ */

/* When a worker reads its input slowly enough (well below a gigabyte a
 * second, after its first 10 ms) and its pipe is still more than half
 * full, the loop leaves the pipe to drain before feeding it again: returns
 * for how many seconds, or 0 to feed it whenever it makes room. The wait
 * starts at 2 ms and follows the reader: halved each time the pipe ran
 * dry during it, doubled (up to 2 ms) when the pipe was still more than
 * half full after it. */
double let_pipe_drain(Worker *w, double now);

/* ---- The progress line (cli_progress.c) ---------------------------------- */

typedef struct {
    int active; /* asked for, and standard error is a terminal */
    int shared; /* standard output goes to that terminal too */
    int shown;  /* a line is on the screen now */
    int open_ended; /* a stream: no total, so no ETA */
    uint64_t partitions;
    uint64_t bytes;
    double started;
    double last_draw;
} Progress;

void progress_start(Progress *p, int wanted, uint64_t partitions, uint64_t bytes);
/* Redraws at most five times a second, and always when `final`. */
void progress_draw(Progress *p, uint64_t done, uint64_t bytes_done, int final);
/* Takes the line off the screen before output goes to the same terminal;
 * the next draw puts it back. */
void progress_clear(Progress *p);

/* ---- Signals (cli_signals.c) --------------------------------------------- */


/* Blocks the signals the loop takes and returns a descriptor that reads
 * them, or -1 with errno. Notes which were ignored when we started and the
 * mask we started with, for the workers. */
int open_signal_fd(SignalState *s);

/* In a worker, between fork and exec (async-signal-safe): the handling of
 * every signal we changed and the mask back as we were started with them.
 * Returns 0 or an errno. */
int restore_worker_signals(const SignalState *s);

/* Sends `sig` to the process group of every running worker. */
void signal_workers(const Worker *workers, uint64_t slots, int sig);

/* ---- Starting workers (cli_spawn.c) -------------------------------------- */

typedef struct {
    char **command; /* NULL-terminated */
    /* The workers' environment: ours with their VORLANE_ variables in
     * front, the three per-worker ones pointing at env_*. */
    char **envp;
    char env_index[48], env_start[48], env_end[48];
    const SignalState *signals;
    struct rlimit start_files; /* RLIMIT_NOFILE before we raised it */
    int files_raised;
    int watch_fd; /* the watcher's pipe (cli_watch.c), -1: none */
} Spawn;

/* Fills s->envp: ours without any VORLANE_ variable of ours, VORLANE_FILE
 * (absolute unless `file` is a stream's "-") and the slots of the
 * per-worker ones (VORLANE_INDEX alone with `numbered_only`). Returns 0,
 * or -1 when out of memory or the working folder is unknown. */
int worker_environment(Spawn *s, const char *file, int numbered_only);
void free_worker_environment(Spawn *s);

/* Starts COMMAND with `in_read` and `out_fd` as its standard input and
 * output, in a process group of its own that the watcher ends if we die.
 * Returns its pid, or -1 with *error set: the errno of a COMMAND that
 * cannot be started when *command_failed, our own failure otherwise. */
pid_t spawn_worker(const Spawn *s, int in_read, int out_fd, int *error, int *command_failed);

/* ---- The watcher (cli_watch.c) -------------------------------------------- */

/* Starts the process that outlives us only to end the workers' process
 * groups if we are killed outright (SIGKILL): it learns each group as it
 * is made and forgotten, and when its pipe reports that we are gone, it
 * kills the groups still known. Returns the write end of its pipe, or -1
 * (the run goes on without it). */
int watch_start(pid_t *watcher);
/* A worker's group to end if we die, or to forget: it has been waited for. */
void watch_group(int watch_fd, pid_t group);
void watch_forget(int watch_fd, pid_t group);
/* Closes the pipe and waits for the watcher to end. */
void watch_stop(int watch_fd, pid_t watcher);

/* ---- Printing the workers' output (cli_print.c) -------------------------- */

/* Prints the output of partition `index` (its spill file `fd`), tagged
 * with --tag, taking the progress line off a shared terminal first.
 * Returns 0, or the errno of a failed write (EPIPE: the reader has gone;
 * any other after complaining). */
int print_output(int tag, Progress *progress, int fd, uint64_t index);

/* ---- What the user is told (cli_report.c) -------------------------------- */

/* How the run is going. */
typedef struct {
    uint64_t count; /* partitions, or blocks known at the end */
    uint64_t failed;
    uint64_t succeeded;
    int stop_signal;  /* a terminating signal arrived and was passed on */
    int halted;       /* --halt was reached: nothing more starts */
    int halted_now;   /* ... and the running workers were asked to end */
    int stdout_gone;  /* the reader of our output went away */
    int spawn_error;  /* errno of a COMMAND that cannot be started */
    int own_failure;  /* we failed while workers ran */
    int input_failed; /* reading the stream failed: what was read still ran */
} Tally;

/* Whether the run is ending: a signal, a reader gone, our own failure or a
 * halt `now`. Nothing more is started then. */
static inline int tally_stopping(const Tally *t) {
    return t->stop_signal || t->stdout_gone || t->own_failure || t->halted_now;
}

/* One line for a partition that failed, as it ends. */
void report_failure(const char *unit, const Worker *w, int status);

/* One line for a partition whose output may have been cut short: its spill
 * file's folder was full (`err`) while it ran. */
void report_output_lost(const char *unit, const Worker *w, int err);

/* One line at the end of the run for what the exit status counts. */
void report_summary(const RunArgs *a, const Tally *t, const char *unit);

/* ---- --joblog (cli_joblog.c) --------------------------------------------- */

/* Creates the job log with its header line. Returns its descriptor, or -1
 * after complaining. */
int joblog_open(const char *path);

/* One line for a worker that ended. Returns 0, or -1 after complaining
 * (lines are lost: the run fails). */
int log_job(int fd, const RunArgs *a, const Worker *w, int status);

/* Closes the job log. Returns 0, or -1 after complaining (lines were lost). */
int joblog_close(int fd, const char *path);

#endif /* VORLANE_CLI_RUN_PARTS_H */
