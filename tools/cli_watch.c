/* The watcher: a small process that outlives us only to end the workers'
 * process groups when we are killed outright (SIGKILL, the OOM killer),
 * which leaves no chance to pass anything on. A worker dies with us by its
 * death signal, but what it started would run on.
 *
 * It learns each worker's group through a pipe as the group is made, and
 * forgets it once the worker has been waited for. It reads until the pipe
 * reports its end, which happens when we are gone, whatever way we went:
 * the write end is ours alone (close-on-exec, and closed by our forks).
 * Then it kills every group still known, and ends. After a normal end every
 * worker has been waited for, so it kills nothing. It takes no signal but
 * SIGKILL: a Ctrl-C or a SIGTERM to our job is ours to pass on. */
#define _GNU_SOURCE

#include "cli_run_parts.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

/* Every descriptor but `keep` closed: the watcher holds no pipe, file or
 * terminal of ours open after we have gone. */
static void close_all_but(int keep) {
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 1 << 20) max = 1 << 20;
    if (keep > 0 && close_range(0, (unsigned)keep - 1, 0) != 0)
        for (int fd = 0; fd < keep; ++fd) close(fd);
    if (close_range((unsigned)keep + 1, ~0U, 0) != 0)
        for (long fd = keep + 1; fd < max; ++fd) close((int)fd);
}

static void watch(int from) {
    pid_t *groups = NULL;
    size_t count = 0, cap = 0;
    int32_t message[64];
    for (;;) {
        ssize_t n = read(from, message, sizeof message);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        /* Writes of one message are atomic on a pipe: whole messages come. */
        for (ssize_t i = 0; i < n / (ssize_t)sizeof message[0]; ++i) {
            const pid_t group = message[i] > 0 ? message[i] : -message[i];
            if (message[i] < 0) {
                for (size_t k = 0; k < count; ++k)
                    if (groups[k] == group) {
                        groups[k] = groups[--count];
                        break;
                    }
                continue;
            }
            if (count == cap) {
                size_t grown_cap = cap ? cap * 2 : 64;
                pid_t *grown = realloc(groups, grown_cap * sizeof *groups);
                if (grown == NULL) continue; /* that group dies with its worker alone */
                groups = grown;
                cap = grown_cap;
            }
            groups[count++] = group;
        }
    }
    for (size_t k = 0; k < count; ++k) kill(-groups[k], SIGKILL);
    free(groups);
}

int watch_start(pid_t *watcher) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_SETMASK, &all, NULL);
        prctl(PR_SET_NAME, "vorlane-watch");
        close_all_but(fds[0]);
        watch(fds[0]);
        _exit(0);
    }
    close(fds[0]);
    *watcher = pid;
    return fds[1];
}

static void tell(int watch_fd, int32_t message) {
    if (watch_fd < 0) return;
    ssize_t n;
    do n = write(watch_fd, &message, sizeof message);
    while (n < 0 && errno == EINTR);
    /* A watcher that has gone (killed by hand) watches nothing: the run
     * goes on as without one. */
}

void watch_group(int watch_fd, pid_t group) { tell(watch_fd, (int32_t)group); }

void watch_forget(int watch_fd, pid_t group) { tell(watch_fd, -(int32_t)group); }

void watch_stop(int watch_fd, pid_t watcher) {
    if (watch_fd < 0) return;
    close(watch_fd);
    /* It ends at once on the pipe's end; the loop may have waited for it
     * already, if it died early. */
    while (waitpid(watcher, NULL, 0) < 0 && errno == EINTR) {
    }
}
