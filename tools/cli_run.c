/* `vorlane run`: one plan, then up to JOBS workers at once, each running
 * COMMAND with its partition on standard input.
 *
 * This file is the command: it reads the command line, takes the input
 * (a file, a compressed file or standard input as a stream) and makes the
 * feeder for its kind (cli_worker.h), sets up the slots and what the
 * workers get back of the state we started in, runs the scheduler
 * (cli_loop.c over cli_sched.c), and ends with the run's exit status. Partition bytes go
 * from the page cache into the pipes with splice(), never through this
 * process's memory; each worker's output waits in an unlinked temporary
 * file. So the memory of a run stays a few pages per worker, whatever the
 * file and output sizes. */
#define _GNU_SOURCE

#include "cli_feeders.h"
#include "cli_input.h"
#include "cli_sched.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

/* Descriptors 0 to 2 must be open, or our pipes and files would take their
 * numbers and end up as the workers' standard streams by accident. A closed
 * standard output is held by /dev/null opened for reading only: writing the
 * workers' output then fails (EBADF) as it would have on the closed
 * descriptor, instead of vanishing into /dev/null. */
static void fill_standard_descriptors(void) {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0) open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
}

/* Raises the open-file limit to its hard limit: with -k, each output that
 * waits for its turn holds a descriptor. When it was raised, *raised is
 * set and the limit we started with is kept in `start` for the workers, as
 * programs that use select() need it. Returns the soft limit. */
static uint64_t raise_descriptor_limit(struct rlimit *start, int *raised) {
    struct rlimit limit;
    *raised = 0;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    *start = limit;
    if (limit.rlim_cur < limit.rlim_max) {
        *raised = 1;
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_C(1) << 20 : (uint64_t)limit.rlim_cur;
}

/* The slots and what they need: descriptors are counted first, as each
 * worker holds three while it runs. Returns 0 or an exit status after
 * complaining. */
static int setup(Run *r, uint64_t descriptors) {
    const RunArgs *a = r->args;
    Feeder *f = r->feeder;
    uint64_t jobs = a->has_jobs ? a->jobs : 0;
    if (!a->has_jobs) {
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        jobs = cpus > 0 ? (uint64_t)cpus : 1;
    }
    /* A stream's block count is known only at its end. */
    const uint64_t count = f->count;
    if (jobs == 0 && count == UINT64_MAX) jobs = 1024;
    if (jobs == 0 || jobs > count) jobs = count;
    /* A feeder's own descriptors (a stream's holding pipes) come first. */
    if (f->reserve != NULL) descriptors = f->reserve(f, descriptors);
    uint64_t budget = descriptors > 64 ? (descriptors - 32) / 3 : 8;
    r->slots = jobs < budget ? jobs : budget;
    r->lookahead = descriptors > 3 * r->slots + 32 ? descriptors - 3 * r->slots - 32 : r->slots;
    if (r->lookahead < r->slots) r->lookahead = r->slots;
    if (r->lookahead > count) r->lookahead = count;

    r->workers = calloc(r->slots, sizeof *r->workers);
    r->pending = a->keep_order ? malloc(r->lookahead * sizeof *r->pending) : NULL;
    r->spawn.command = a->command;
    r->spawn.signals = &r->signals;
    const int env = worker_environment(&r->spawn, a->file, a->round_robin);
    if (r->workers == NULL || env != 0 || (a->keep_order && r->pending == NULL)) {
        complain("out of memory for %" PRIu64 " workers", r->slots);
        return EXIT_FAILURE_RUN;
    }
    for (uint64_t i = 0; a->keep_order && i < r->lookahead; ++i) r->pending[i] = -1;
    if (a->joblog != NULL && (r->joblog_fd = joblog_open(a->joblog)) < 0) return EXIT_FAILURE_RUN;
    r->devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (r->devnull < 0) {
        complain("/dev/null: %s", strerror(errno));
        return EXIT_FAILURE_RUN;
    }
    /* Where the outputs go, asked for room as workers end; without it
     * (the folder refuses files) no worker can start anyway. */
    r->probe_fd = spill_open();
    return f->prepare(f, r->slots);
}

/* Whether standard output can report that its reader went away: a pipe or
 * a socket. */
static int stdout_has_reader(void) {
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

static int outcome(const Run *r) {
    const Tally *t = &r->tally;
    if (t->stop_signal != 0 || t->stdout_gone) {
        /* End the way the signal would have ended us, so that the shell
         * sees it (and a pipeline stops). */
        int sig = t->stop_signal != 0 ? t->stop_signal : SIGPIPE;
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, NULL);
        raise(sig);
        return 128 + sig;
    }
    if (t->own_failure || t->input_failed) return EXIT_OWN_FAILURE;
    if (t->spawn_error != 0) return t->spawn_error == ENOENT ? 127 : 126;
    return t->failed > MAX_FAILED_STATUS ? MAX_FAILED_STATUS : (int)t->failed;
}

/* What setup and the signal watch took, whether or not the run started.
 * A joblog that cannot be closed lost lines: our own failure. */
static void release(Run *r) {
    watch_stop(r->spawn.watch_fd, r->watcher);
    r->spawn.watch_fd = -1;
    if (r->signal_fd >= 0) close(r->signal_fd);
    if (r->devnull >= 0) close(r->devnull);
    if (r->probe_fd >= 0) close(r->probe_fd);
    if (joblog_close(r->joblog_fd, r->args->joblog) != 0) r->tally.own_failure = 1;
    r->joblog_fd = -1;
    free_worker_environment(&r->spawn);
    free(r->workers);
    free(r->pending);
}

/* The input and its feeder: a stream, or a file opened, planned and fed
 * by its kind. *count is the partitions planned (1 for a stream: not known
 * before it ends). Returns 0 or an exit status after complaining. */
static int open_input(const RunArgs *a, Input *in, Feeder *f, const SignalState *signals,
                      uint64_t *count) {
    if (a->stream) {
        *count = 1;
        return feed_stream(f, a);
    }
    int rc = input_open(in, a->file);
    if (rc == 0) rc = input_map(in);
    if (rc == 0) {
        *count = input_plan(in, &a->planning);
        if (*count == UINT64_MAX) rc = EXIT_FAILURE_RUN;
    }
    if (rc == 0)
        rc = in->format != VORLANE_FORMAT_PLAIN ? feed_compressed(f, in, a, *count, signals)
                                                : feed_file(f, in, a, *count);
    return rc;
}

int command_run(int argc, char **argv) {
    RunArgs a;
    memset(&a, 0, sizeof a);
    planning_init(&a.planning);
    int rc = parse_run_args(argc, argv, &a);
    if (rc == -1) return EXIT_OK;
    if (rc != 0) return rc;

    fill_standard_descriptors();
    Run r;
    memset(&r, 0, sizeof r);
    r.args = &a;
    r.devnull = -1;
    r.signal_fd = -1;
    r.joblog_fd = -1;
    r.probe_fd = -1;
    r.spawn.watch_fd = -1;
    Input in;
    memset(&in, 0, sizeof in);
    in.fd = -1;
    Feeder feeder;
    memset(&feeder, 0, sizeof feeder);
    r.feeder = &feeder;
    uint64_t count = 0;
    rc = open_input(&a, &in, &feeder, &r.signals, &count);
    if (rc == 0 && count > 0)
        rc = setup(&r, raise_descriptor_limit(&r.spawn.start_files, &r.spawn.files_raised));
    if (rc == 0 && count > 0) {
        r.signals.self = getpid();
        r.watch_stdout = stdout_has_reader();
        r.signal_fd = open_signal_fd(&r.signals);
        if (r.signal_fd < 0) {
            complain("cannot watch signals: %s", strerror(errno));
            rc = EXIT_FAILURE_RUN;
        }
    }
    /* Started with the signals blocked: only SIGKILL ends it early. */
    if (rc == 0 && count > 0) r.spawn.watch_fd = watch_start(&r.watcher);
    if (rc != 0 || count == 0) {
        release(&r);
        if (feeder.close != NULL) feeder.close(&feeder);
        input_close(&in);
        return rc;
    }
    run_workers(&r);
    release(&r);
    feeder.close(&feeder);
    input_close(&in);
    rc = outcome(&r);
    sigprocmask(SIG_SETMASK, &r.signals.start_mask, NULL);
    return rc;
}
