/* `vorlane run`: one plan, then up to JOBS workers at once, each running
 * COMMAND with its partition on standard input.
 *
 * Everything happens in one thread around poll(): the workers' input pipes
 * are fed as they drain, a signalfd brings SIGCHLD (a worker ended) and the
 * terminating signals (passed on to the workers), and a worker's output is
 * printed whole once it ends. Partition bytes go from the page cache into
 * the pipes with splice(), never through this process's memory; each
 * worker's output waits in an unlinked temporary file. So the memory of a
 * run stays a few pages per worker, whatever the file and output sizes.
 *
 * This file holds the loop and its schedule: which partition starts when,
 * how a stop is pushed through, and what the run ends with. The rest has a
 * file named for it (cli_run.h lists them): the command line, --halt,
 * starting a worker, feeding it, signals, printing the output, the
 * messages and --joblog. */
#define _GNU_SOURCE

#include "cli_run.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* A worker asked to stop gets this long before SIGTERM, then SIGKILL. */
#define STOP_TERM_AFTER_SECONDS 2.0
#define STOP_KILL_AFTER_SECONDS 5.0
/* Once the reader of our output has gone, nothing a worker does can reach
 * anyone: it gets SIGTERM at once and SIGKILL this soon after. */
#define GONE_KILL_AFTER_SECONDS 1.0

double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int stopping(const Run *r) {
    return r->stop_signal || r->stdout_gone || r->own_failure || r->halted_now;
}

/* Our own failure while workers run: no new workers, the running ones are
 * asked to end. */
void fail_run(Run *r) {
    if (!r->own_failure) {
        r->own_failure = 1;
        stop_feeding(r);
        signal_workers(r, SIGTERM);
    }
}

/* A worker's end: logged, counted, and its output printed or kept until
 * its turn. */
/* A decoder outlives its worker only while it still has bytes for a pipe
 * nobody will read to the end (the worker left early, or a process it
 * started holds the pipe): as with a plain partition, feeding stops when
 * the worker ends. Waiting for it here means no decoder is left behind
 * when we exit. Its pid is still ours to signal: it is not yet waited for. */
static void end_decoder(Worker *w) {
    if (w->decoder <= 0) return;
    kill(w->decoder, SIGKILL);
    while (waitpid(w->decoder, NULL, 0) < 0 && errno == EINTR) {
    }
    w->decoder = 0;
}

static void worker_ended(Run *r, Worker *w, int status) {
    if (w->in_fd >= 0) close(w->in_fd); /* ended without reading it all: fine */
    end_decoder(w);
    log_job(r, w, status);
    if (!r->halted_now) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++r->failed;
            report_failure(r, w, status);
        } else {
            ++r->succeeded;
        }
        check_halt(r);
    }
    ++r->done;
    r->done_bytes += w->end[1] - w->body_start;
    if (r->stream != NULL) stream_release_block(r, w);
    --r->running;
    w->pid = 0;
    w->in_fd = -1;
    if (r->args->keep_order) {
        r->pending[w->index % r->lookahead] = w->out_fd;
        print_in_order(r);
    } else {
        print_output(r, w->out_fd, w->index);
    }
}

void reap(Run *r) {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (uint64_t i = 0; i < r->slots; ++i) {
            /* A decoder that finished before its worker did. */
            if (r->workers[i].decoder == pid) r->workers[i].decoder = 0;
            if (r->workers[i].pid == pid) worker_ended(r, &r->workers[i], status);
        }
    }
}

static int may_start(const Run *r) {
    if (stopping(r) || r->spawn_error || r->halted) return 0;
    if (r->running >= r->slots) return 0;
    if (r->stream != NULL) {
        if (!stream_has_block(r)) return 0;
    } else if (r->next_start >= r->count) {
        return 0;
    }
    return !r->args->keep_order || r->next_start - r->next_emit < r->lookahead;
}

static uint64_t bytes_done(const Run *r) {
    if (r->stream != NULL) return r->stream->bytes_fed;
    uint64_t bytes = r->done_bytes;
    for (uint64_t i = 0; i < r->slots; ++i) {
        const Worker *w = &r->workers[i];
        if (w->pid > 0) bytes += (r->args->no_stdin ? w->body_start : w->pos[1]) - w->body_start;
    }
    return bytes;
}

/* Progress counts a stream's blocks once all their bytes are in a pipe. */
static uint64_t blocks_done(const Run *r) {
    return r->stream != NULL ? r->stream->blocks_fed : r->done;
}

/* Workers that outlive a stop are pushed harder as time passes, so that
 * nothing is left running however they treat the first signal. */
static void escalate(Run *r) {
    if (!stopping(r) || r->running == 0) return;
    double now = now_seconds();
    if (r->stop_began == 0) r->stop_began = now;
    double waited = now - r->stop_began;
    double kill_after = r->stdout_gone ? GONE_KILL_AFTER_SECONDS : STOP_KILL_AFTER_SECONDS;
    if (r->escalation == 0 && waited >= STOP_TERM_AFTER_SECONDS && !r->stdout_gone) {
        signal_workers(r, SIGTERM);
        r->escalation = 1;
    } else if (r->escalation < 2 && waited >= kill_after) {
        signal_workers(r, SIGKILL);
        r->escalation = 2;
    }
}

static void event_loop(Run *r) {
    struct pollfd *fds = calloc(r->slots + 4, sizeof *fds);
    Worker **owners = calloc(r->slots + 4, sizeof *owners);
    if (fds == NULL || owners == NULL) {
        complain("out of memory for %" PRIu64 " workers", r->slots);
        r->own_failure = 1;
        free(fds);
        free(owners);
        return;
    }
    for (;;) {
        for (uint64_t i = 0; i < r->slots && may_start(r); ++i)
            if (r->workers[i].pid == 0 && start_worker(r, &r->workers[i]) != 0) break;
        /* With --round-robin all JOBS workers start first, then take turns. */
        if (r->stream != NULL) stream_dispatch(r);
        const int reading = r->stream != NULL && stream_wants_input(r);
        if (r->running == 0 && !may_start(r) && !reading) break;

        nfds_t n = 0;
        fds[n].fd = r->signal_fd;
        fds[n].events = POLLIN;
        owners[n++] = NULL;
        /* A pipe or socket whose reader has gone reports POLLERR at once,
         * not at our next write, which may be a worker's lifetime away. */
        fds[n].fd = r->watch_stdout && !r->stdout_gone ? STDOUT_FILENO : -1;
        fds[n].events = 0;
        owners[n++] = NULL;
        fds[n].fd = reading ? r->stream->fd : -1;
        fds[n].events = POLLIN;
        owners[n++] = NULL;
        /* A pipe reports room as soon as its reader takes one page, and a
         * reader that takes 4 KiB at a time would then have us splice 4 KiB
         * at a time, waking both sides for every page: on two cores, the
         * feeding then costs the CPU the workers need. A slow reader's pipe
         * that is still more than half full is left to drain and looked at
         * again after a wait of about the time such a reader takes for
         * half of a 1 MiB pipe (let_pipe_drain). */
        double drain = 0;
        const double now = now_seconds();
        for (uint64_t i = 0; i < r->slots; ++i) {
            Worker *w = &r->workers[i];
            if (w->pid > 0 && w->in_fd >= 0 && w->segment < 2) {
                const double wait = let_pipe_drain(w, now);
                if (wait > 0) {
                    if (drain == 0 || wait < drain) drain = wait;
                    continue;
                }
                fds[n].fd = w->in_fd;
                fds[n].events = POLLOUT;
                owners[n++] = w;
            }
        }
        /* A stream spliced into a worker whose pipe was full goes on when
         * the pipe has room. */
        nfds_t splice_at = 0;
        const int splice_fd = r->stream != NULL ? stream_waits_for(r) : -1;
        if (splice_fd >= 0) {
            splice_at = n;
            fds[n].fd = splice_fd;
            fds[n].events = POLLOUT;
            owners[n++] = NULL;
        }
        double timeout = r->progress.active || stopping(r) ? 0.2 : -1;
        if (drain > 0 && (timeout < 0 || timeout > drain)) timeout = drain;
        struct timespec until = {(time_t)timeout, (long)((timeout - (double)(time_t)timeout) * 1e9)};
        int ready = ppoll(fds, n, timeout < 0 ? NULL : &until, NULL);
        if (ready < 0 && errno != EINTR) {
            complain("poll: %s", strerror(errno));
            fail_run(r);
            break;
        }
        for (nfds_t i = 3; ready > 0 && i < n; ++i)
            if (fds[i].revents != 0 && owners[i] != NULL && owners[i]->pid > 0 &&
                owners[i]->in_fd >= 0)
                feed(r, owners[i]);
        if (ready > 0 && (fds[1].revents & (POLLERR | POLLHUP)) != 0) reader_gone(r);
        if (ready > 0 && fds[0].revents != 0) handle_signals(r);
        if (ready > 0 && fds[2].revents != 0 && stream_wants_input(r)) stream_read(r);
        if (ready > 0 && splice_at > 0 && fds[splice_at].revents != 0) stream_read(r);
        escalate(r);
        progress_draw(&r->progress, blocks_done(r), bytes_done(r), 0);
    }
    /* Anything still running (our own failure broke the loop) is waited
     * for, pushed as hard as in the loop, so that nothing is left behind. */
    while (r->running > 0) {
        fail_run(r);
        reap(r);
        if (r->running == 0) break;
        escalate(r);
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    free(fds);
    free(owners);
}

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

static int setup(Run *r, uint64_t descriptors) {
    const RunArgs *a = r->args;
    uint64_t jobs = a->has_jobs ? a->jobs : 0;
    if (!a->has_jobs) {
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        jobs = cpus > 0 ? (uint64_t)cpus : 1;
    }
    /* A stream's block count is known only at its end. */
    const uint64_t count = r->stream != NULL ? UINT64_MAX : r->count;
    if (jobs == 0 && r->stream != NULL) jobs = 1024;
    if (jobs == 0 || jobs > count) jobs = count;
    /* The pipes that hold a stream's blocks come first. */
    if (r->stream != NULL) descriptors = stream_reserve_holders(r->stream, descriptors);
    /* Each worker holds three descriptors while it runs. */
    uint64_t budget = descriptors > 64 ? (descriptors - 32) / 3 : 8;
    r->slots = jobs < budget ? jobs : budget;
    r->lookahead = descriptors > 3 * r->slots + 32 ? descriptors - 3 * r->slots - 32 : r->slots;
    if (r->lookahead < r->slots) r->lookahead = r->slots;
    if (r->lookahead > count) r->lookahead = count;

    r->workers = calloc(r->slots, sizeof *r->workers);
    r->pending = a->keep_order ? malloc(r->lookahead * sizeof *r->pending) : NULL;
    r->envp = worker_environment(r, a->file);
    if (r->workers == NULL || r->envp == NULL || (a->keep_order && r->pending == NULL)) {
        complain("out of memory for %" PRIu64 " workers", r->slots);
        return EXIT_FAILURE_RUN;
    }
    for (uint64_t i = 0; a->keep_order && i < r->lookahead; ++i) r->pending[i] = -1;
    if (a->joblog != NULL && joblog_open(r) != 0) return EXIT_FAILURE_RUN;
    r->devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (r->devnull < 0) {
        complain("/dev/null: %s", strerror(errno));
        return EXIT_FAILURE_RUN;
    }
    /* A compressed input's header goes first from its workers' decoders. */
    if (a->header && r->in != NULL && r->in->format != VORLANE_FORMAT_PLAIN)
        return input_compressed_header(r->in, &a->planning, a->header_records, r->in->length);
    if (a->header && r->in != NULL) r->header_end = header_end(r->in, &a->planning, a->header_records);
    return 0;
}

/* Whether standard output can report that its reader went away: a pipe or
 * a socket. */
static int stdout_has_reader(void) {
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

static int outcome(const Run *r) {
    if (r->stop_signal != 0 || r->stdout_gone) {
        /* End the way the signal would have ended us, so that the shell
         * sees it (and a pipeline stops). */
        int sig = r->stop_signal != 0 ? r->stop_signal : SIGPIPE;
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, NULL);
        raise(sig);
        return 128 + sig;
    }
    if (r->own_failure || r->input_failed) return EXIT_OWN_FAILURE;
    if (r->spawn_error != 0) return r->spawn_error == ENOENT ? 127 : 126;
    return r->failed > MAX_FAILED_STATUS ? MAX_FAILED_STATUS : (int)r->failed;
}

/* What setup and the signal watch took, whether or not the run started.
 * A joblog that cannot be closed lost lines: our own failure. */
static void release(Run *r) {
    if (r->signal_fd >= 0) close(r->signal_fd);
    if (r->devnull >= 0) close(r->devnull);
    joblog_close(r);
    if (r->envp != NULL) free(r->envp[0]);
    free(r->envp);
    free(r->workers);
    free(r->pending);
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
    Input in;
    memset(&in, 0, sizeof in);
    in.fd = -1;
    Stream stream;
    if (a.stream) {
        r.unit = a.round_robin ? "worker" : "block";
        rc = stream_open(&r, &stream);
        if (rc != 0) return rc;
        r.count = 1; /* not known before the stream ends */
    } else {
        r.unit = "partition";
        rc = input_open(&in, a.file);
        if (rc != 0) return rc;
        r.in = &in;
        rc = input_map(&in);
        if (rc == 0) {
            r.count = input_plan(&in, &a.planning);
            if (r.count == UINT64_MAX) rc = EXIT_FAILURE_RUN;
        }
    }
    if (rc == 0 && r.count > 0)
        rc = setup(&r, raise_descriptor_limit(&r.start_files, &r.files_raised));
    if (rc == 0 && r.count > 0) {
        r.self = getpid();
        r.watch_stdout = stdout_has_reader();
        r.signal_fd = open_signal_fd(&r);
        if (r.signal_fd < 0) {
            complain("cannot watch signals: %s", strerror(errno));
            rc = EXIT_FAILURE_RUN;
        }
    }
    if (rc != 0 || r.count == 0) {
        release(&r);
        if (r.stream != NULL) stream_close(&stream);
        input_close(&in);
        return rc;
    }
    progress_start(&r.progress, a.progress, r.stream != NULL ? 0 : r.count, in.length);
    r.progress.open_ended = r.stream != NULL;
    event_loop(&r);
    if (a.keep_order) {
        /* After a stop, print what ended, still in order, past the gaps. */
        for (; r.next_emit < r.next_start; ++r.next_emit) {
            int *slot = &r.pending[r.next_emit % r.lookahead];
            if (*slot >= 0) print_output(&r, *slot, r.next_emit);
            *slot = -1;
        }
    }
    progress_draw(&r.progress, blocks_done(&r), bytes_done(&r), 1);
    if (r.stream != NULL) r.count = r.next_start;
    report_summary(&r);

    release(&r);
    if (r.stream != NULL) stream_close(&stream);
    input_close(&in);
    rc = outcome(&r);
    sigprocmask(SIG_SETMASK, &r.start_mask, NULL);
    return rc;
}
