/* The workers of the scheduler: starting one on the next input, its end
 * (logged, counted, its input let go, its output printed in its turn), the
 * room its output had, and the stop the loop pushes through (cli_loop.c). */
#define _GNU_SOURCE

#include "cli_sched.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int stopping(const Run *r) { return tally_stopping(&r->tally); }

/* Closes every input pipe still open: the workers see their input end. */
void stop_feeding(Run *r) {
    for (uint64_t i = 0; i < r->slots; ++i) {
        Worker *w = &r->workers[i];
        if (w->pid > 0 && w->in_fd >= 0) {
            close(w->in_fd);
            w->in_fd = -1;
        }
    }
}

/* What a failure, a reader gone or a halt `now` asked for: feeding stops
 * and the running workers are asked to end, once. */
void act_on_stop(Run *r) {
    Tally *t = &r->tally;
    if (r->feeder->failed) t->own_failure = 1;
    if (r->feeder->input_failed) t->input_failed = 1;
    if ((t->own_failure || t->stdout_gone || t->halted_now) && !r->stop_acted) {
        r->stop_acted = 1;
        stop_feeding(r);
        signal_workers(r->workers, r->slots, SIGTERM);
    }
}

FeedView feed_view(const Run *r) {
    FeedView v;
    v.stopping = stopping(r);
    v.halted = r->tally.halted;
    v.spawn_error = r->tally.spawn_error != 0;
    v.all_busy = r->running >= r->slots;
    return v;
}

/* ---- Outputs ---------------------------------------------------------------- */

/* Prints the output of worker `index` (its spill file `fd`), then closes
 * it. A reader gone stops the run; any other failed write fails it. */
void emit_output(Run *r, int fd, uint64_t index) {
    if (!r->tally.stdout_gone && !r->tally.own_failure) {
        int err = print_output(r->args->tag, &r->progress, fd, index);
        if (err == EPIPE) r->tally.stdout_gone = 1;
        else if (err != 0) fail_run(r);
    }
    close(fd);
}

/* With -k, prints every waiting output whose turn has come. */
static void print_in_order(Run *r) {
    while (r->next_emit < r->next_start) {
        int *slot = &r->pending[r->next_emit % r->lookahead];
        if (*slot < 0) return;
        emit_output(r, *slot, r->next_emit);
        *slot = -1;
        ++r->next_emit;
    }
}

/* Whether the outputs' folder can take more now. When it cannot, a worker
 * that is running may have failed to write some of its output (only it
 * saw the error): each is marked. Asked whenever a worker ends, before any
 * output is printed and its file let go (which frees room), so no full
 * moment goes unseen while workers write. */
static void check_room(Run *r) {
    if (r->probe_fd < 0) return;
    const int err = spill_room(r->probe_fd);
    if (err == 0) return;
    for (uint64_t i = 0; i < r->slots; ++i)
        if (r->workers[i].pid > 0 && r->workers[i].room_err == 0) r->workers[i].room_err = err;
}

/* ---- Workers ---------------------------------------------------------------- */

/* Starts the next input in `w`. Returns 0, or -1 after complaining (the run
 * has failed, or COMMAND cannot be started). */
int start_worker(Run *r, Worker *w) {
    Feeder *f = r->feeder;
    const uint64_t index = r->next_start;
    ByteRange range;
    if (f->range(f, index, &range) != 0) {
        fail_run(r);
        return -1;
    }
    int in_read = r->devnull;
    int in_write = -1;
    if (!r->args->no_stdin) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            complain("cannot make a pipe for worker %" PRIu64 ": %s", index, strerror(errno));
            fail_run(r);
            return -1;
        }
        in_read = fds[0];
        in_write = fds[1];
        /* A larger pipe means fewer wake-ups; the system may refuse it,
         * and the default size works too. */
        fcntl(in_write, F_SETPIPE_SZ, PIPE_BUFFER_BYTES);
        fcntl(in_write, F_SETFL, O_NONBLOCK);
    }
    int out_fd = spill_open();
    if (out_fd < 0) {
        complain("cannot make a temporary file in %s for worker %" PRIu64 " output: %s",
                 spill_where(), index, strerror(errno));
        if (in_write >= 0) {
            close(in_read);
            close(in_write);
        }
        fail_run(r);
        return -1;
    }

    Spawn *s = &r->spawn;
    snprintf(s->env_index, sizeof s->env_index, "VORLANE_INDEX=%" PRIu64, index);
    snprintf(s->env_start, sizeof s->env_start, "VORLANE_START=%" PRIu64, range.start);
    snprintf(s->env_end, sizeof s->env_end, "VORLANE_END=%" PRIu64, range.end);
    int err = 0, command_failed = 0;
    pid_t pid = spawn_worker(s, in_read, out_fd, &err, &command_failed);
    if (pid < 0 && command_failed) {
        complain("%s: %s", r->args->command[0], strerror(err));
        r->tally.spawn_error = err;
    } else if (pid < 0) {
        complain("cannot start worker %" PRIu64 ": %s", index, strerror(err));
        fail_run(r);
    }
    if (in_write >= 0) close(in_read);
    if (pid < 0) {
        if (in_write >= 0) close(in_write);
        close(out_fd);
        return -1;
    }

    memset(w, 0, sizeof *w);
    w->slot = (uint64_t)(w - r->workers);
    clock_gettime(CLOCK_REALTIME, &w->started);
    w->started_at = now_seconds();
    w->pid = pid;
    w->index = index;
    w->in_fd = in_write;
    w->out_fd = out_fd;
    w->first = range.start;
    w->last = range.end;
    ++r->running;
    ++r->next_start;
    if (f->start(f, w) != 0) fail_run(r);
    return 0;
}

/* A worker's end: logged, counted, its input let go, and its output
 * printed or kept until its turn. */
static void worker_ended(Run *r, Worker *w, int status) {
    Tally *t = &r->tally;
    if (w->in_fd >= 0) close(w->in_fd); /* ended without reading it all: fine */
    w->in_fd = -1;
    watch_forget(r->spawn.watch_fd, w->pid);
    check_room(r);
    if (r->joblog_fd >= 0 && log_job(r->joblog_fd, r->args, w, status) != 0) {
        close(r->joblog_fd);
        r->joblog_fd = -1;
        fail_run(r);
    }
    if (!t->halted_now) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++t->failed;
            /* Workers we ended ourselves while stopping are not failures
             * worth a line each. */
            if (!stopping(r)) report_failure(r->feeder->unit, w, status);
        } else {
            ++t->succeeded;
        }
        if (!t->halted && halt_reached(r->args, t->failed, t->succeeded)) {
            t->halted = 1;
            t->halted_now = r->args->halt_now;
        }
    }
    if (w->room_err != 0) {
        /* As GNU parallel: output is incomplete, and the run fails. */
        report_output_lost(r->feeder->unit, w, w->room_err);
        fail_run(r);
    }
    ++r->done;
    r->feeder->release(r->feeder, w);
    --r->running;
    w->pid = 0;
    if (r->args->keep_order) {
        r->pending[w->index % r->lookahead] = w->out_fd;
        print_in_order(r);
    } else {
        emit_output(r, w->out_fd, w->index);
    }
}

/* Collects every worker (or feeder's process) that has ended, without
 * waiting. */
void reap(Run *r) {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        Feeder *f = r->feeder;
        if (f->child_ended != NULL && f->child_ended(f, r->workers, r->slots, pid)) continue;
        for (uint64_t i = 0; i < r->slots; ++i)
            if (r->workers[i].pid == pid) worker_ended(r, &r->workers[i], status);
    }
}
