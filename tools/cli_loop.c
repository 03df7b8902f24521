/* The scheduler of `vorlane run`: up to JOBS workers at once, each running
 * COMMAND with its input on standard input.
 *
 * Everything happens in one thread around poll(): the workers' input pipes
 * are fed as they drain, a signalfd brings SIGCHLD (a worker ended) and the
 * terminating signals (passed on to the workers), and a worker's output is
 * printed whole once it ends. Each worker's output waits in an unlinked
 * temporary file, so the memory of a run stays a few pages per worker,
 * whatever the output sizes.
 *
 * Nothing here knows what the input is: the feeder (cli_worker.h) says
 * whether a next input is ready, feeds the pipes and takes each worker
 * back. What fails along the way (a feeder, a write of ours, the job log)
 * only sets the run's state; the loop acts on it between its steps. */
#define _GNU_SOURCE

#include "cli_sched.h"

#include <errno.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

/* A worker asked to stop gets this long before SIGTERM, then SIGKILL. */
#define STOP_TERM_AFTER_SECONDS 2.0
#define STOP_KILL_AFTER_SECONDS 5.0
/* Once the reader of our output has gone, nothing a worker does can reach
 * anyone: it gets SIGTERM at once and SIGKILL this soon after. */
#define GONE_KILL_AFTER_SECONDS 1.0

/* Answers what the signal descriptor holds: ended workers, job control,
 * signals to pass on. Ctrl-Z stops the workers and us as one job; SIGCONT
 * (fg, bg) wakes us, and we wake them. */
static void handle_signals(Run *r) {
    struct signalfd_siginfo info;
    while (read(r->signal_fd, &info, sizeof info) == (ssize_t)sizeof info) {
        int sig = (int)info.ssi_signo;
        if (sig == SIGCHLD) {
            reap(r);
        } else if (sig == SIGTSTP) {
            signal_workers(r->workers, r->slots, SIGTSTP);
            kill(r->signals.self, SIGSTOP);
        } else if (sig == SIGCONT) {
            signal_workers(r->workers, r->slots, SIGCONT);
        } else if (sig == SIGPIPE && (pid_t)info.ssi_pid == r->signals.self) {
            /* Our own write to a pipe whose reader has gone: the write
             * failed with EPIPE, and that is where it is handled. */
        } else if (r->tally.stop_signal == 0) {
            /* Pass the signal on, feed nothing more, start nothing more. */
            r->tally.stop_signal = sig;
            stop_feeding(r);
            signal_workers(r->workers, r->slots, sig);
        } else {
            /* Asked twice: the workers do not get a say any more. */
            signal_workers(r->workers, r->slots, SIGKILL);
        }
    }
}

static int may_start(Run *r) {
    if (stopping(r) || r->tally.spawn_error || r->tally.halted) return 0;
    if (r->running >= r->slots) return 0;
    if (!r->feeder->ready(r->feeder, r->next_start)) return 0;
    return !r->args->keep_order || r->next_start - r->next_emit < r->lookahead;
}

static uint64_t bytes_done(Run *r, uint64_t *units) {
    *units = r->done;
    return r->feeder->bytes_done(r->feeder, r->workers, r->slots, units);
}

/* Workers that outlive a stop are pushed harder as time passes, so that
 * nothing is left running however they treat the first signal. */
static void escalate(Run *r) {
    if (!stopping(r) || r->running == 0) return;
    double now = now_seconds();
    if (r->stop_began == 0) r->stop_began = now;
    double waited = now - r->stop_began;
    double kill_after = r->tally.stdout_gone ? GONE_KILL_AFTER_SECONDS : STOP_KILL_AFTER_SECONDS;
    if (r->escalation == 0 && waited >= STOP_TERM_AFTER_SECONDS && !r->tally.stdout_gone) {
        signal_workers(r->workers, r->slots, SIGTERM);
        r->escalation = 1;
    } else if (r->escalation < 2 && waited >= kill_after) {
        signal_workers(r->workers, r->slots, SIGKILL);
        r->escalation = 2;
    }
}

/* Fixed places in the poll array: then the feeder's own, then the
 * workers' pipes. */
enum { POLL_SIGNALS, POLL_STDOUT, POLL_FEEDER, POLL_WORKERS = POLL_FEEDER + 2 };

static void event_loop(Run *r) {
    Feeder *f = r->feeder;
    struct pollfd *fds = calloc(r->slots + POLL_WORKERS, sizeof *fds);
    Worker **owners = calloc(r->slots + POLL_WORKERS, sizeof *owners);
    if (fds == NULL || owners == NULL) {
        complain("out of memory for %" PRIu64 " workers", r->slots);
        fail_run(r);
        free(fds);
        free(owners);
        return;
    }
    for (;;) {
        for (uint64_t i = 0; i < r->slots && may_start(r); ++i)
            if (r->workers[i].pid == 0 && start_worker(r, &r->workers[i]) != 0) break;
        act_on_stop(r);
        /* With --round-robin all JOBS workers start first, then take turns. */
        FeedView view = feed_view(r);
        if (f->dispatch != NULL) f->dispatch(f, &view, r->workers, r->slots);
        act_on_stop(r);
        view = feed_view(r);
        const int own = f->poll != NULL ? f->poll(f, &view, &fds[POLL_FEEDER]) : 0;
        if (r->running == 0 && !may_start(r) && own == 0) break;

        fds[POLL_SIGNALS].fd = r->signal_fd;
        fds[POLL_SIGNALS].events = POLLIN;
        /* A pipe or socket whose reader has gone reports POLLERR at once,
         * not at our next write, which may be a worker's lifetime away. */
        fds[POLL_STDOUT].fd = r->watch_stdout && !r->tally.stdout_gone ? STDOUT_FILENO : -1;
        fds[POLL_STDOUT].events = 0;
        for (int k = own; k < 2; ++k) fds[POLL_FEEDER + k].fd = -1;
        nfds_t n = POLL_WORKERS;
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
            if (w->pid > 0 && w->in_fd >= 0 && !w->fed_all) {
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
        double timeout = r->progress.active || stopping(r) ? 0.2 : -1;
        if (drain > 0 && (timeout < 0 || timeout > drain)) timeout = drain;
        struct timespec until = {(time_t)timeout, (long)((timeout - (double)(time_t)timeout) * 1e9)};
        for (nfds_t i = 0; i < n; ++i) fds[i].revents = 0;
        int ready = ppoll(fds, n, timeout < 0 ? NULL : &until, NULL);
        if (ready < 0 && errno != EINTR) {
            complain("poll: %s", strerror(errno));
            fail_run(r);
            act_on_stop(r);
            break;
        }
        for (nfds_t i = POLL_WORKERS; ready > 0 && i < n; ++i)
            if (fds[i].revents != 0 && owners[i]->pid > 0 && owners[i]->in_fd >= 0 &&
                f->feed(f, owners[i]) != 0)
                fail_run(r);
        act_on_stop(r);
        if (ready > 0 && (fds[POLL_STDOUT].revents & (POLLERR | POLLHUP)) != 0)
            r->tally.stdout_gone = 1; /* whoever reads our output has gone */
        act_on_stop(r);
        if (ready > 0 && fds[POLL_SIGNALS].revents != 0) handle_signals(r);
        act_on_stop(r);
        if (ready > 0 && own > 0 && f->serve != NULL) {
            view = feed_view(r);
            f->serve(f, &view, &fds[POLL_FEEDER], own);
        }
        act_on_stop(r);
        escalate(r);
        uint64_t units;
        const uint64_t bytes = bytes_done(r, &units);
        progress_draw(&r->progress, units, bytes, 0);
    }
    /* Anything still running (our own failure broke the loop) is waited
     * for, pushed as hard as in the loop, so that nothing is left behind. */
    while (r->running > 0) {
        fail_run(r);
        act_on_stop(r);
        reap(r);
        if (r->running == 0) break;
        escalate(r);
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    free(fds);
    free(owners);
}

void run_workers(Run *r) {
    const RunArgs *a = r->args;
    Feeder *f = r->feeder;
    progress_start(&r->progress, a->progress, f->count == UINT64_MAX ? 0 : f->count, f->bytes);
    r->progress.open_ended = f->count == UINT64_MAX;
    event_loop(r);
    if (a->keep_order) {
        /* After a stop, print what ended, still in order, past the gaps. */
        for (; r->next_emit < r->next_start; ++r->next_emit) {
            int *slot = &r->pending[r->next_emit % r->lookahead];
            if (*slot >= 0) emit_output(r, *slot, r->next_emit);
            *slot = -1;
        }
    }
    uint64_t units;
    const uint64_t bytes = bytes_done(r, &units);
    progress_draw(&r->progress, units, bytes, 1);
    r->tally.count = f->count == UINT64_MAX ? r->next_start : f->count;
    act_on_stop(r);
    report_summary(a, &r->tally, f->unit);
}
