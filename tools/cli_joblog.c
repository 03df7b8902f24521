/* --joblog FILE: one line for each partition as it ends. */
#define _GNU_SOURCE

#include "cli_run.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int joblog_open(Run *r) {
    static const char kHeader[] =
        "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tStart\tEnd\tCommand\n";
    r->joblog_fd = open(r->args->joblog, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int err = r->joblog_fd < 0 ? errno : write_all(r->joblog_fd, kHeader, sizeof kHeader - 1);
    if (err != 0) {
        complain("%s: %s", r->args->joblog, strerror(err));
        return EXIT_FAILURE_RUN;
    }
    return 0;
}

/* One --joblog line: GNU parallel's columns in its order, so that its
 * readers find them, with the partition's byte range before the command
 * (the one column that holds spaces). */
void log_job(Run *r, const Worker *w, int status) {
    if (r->joblog_fd < 0) return;
    struct stat out;
    uint64_t received = fstat(w->out_fd, &out) == 0 ? (uint64_t)out.st_size : 0;
    uint64_t sent = r->args->no_stdin ? 0 : w->pos[0] + (w->pos[1] - w->body_start);
    char line[512];
    int n = snprintf(line, sizeof line,
                     "%" PRIu64 "\t:\t%lld.%03ld\t%.3f\t%" PRIu64 "\t%" PRIu64 "\t%d\t%d\t%" PRIu64
                     "\t%" PRIu64 "\t",
                     w->index, (long long)w->started.tv_sec, w->started.tv_nsec / 1000000,
                     now_seconds() - w->started_at, sent, received,
                     WIFEXITED(status) ? WEXITSTATUS(status) : 0,
                     WIFSIGNALED(status) ? WTERMSIG(status) : 0, w->body_start, w->end[1]);
    int err = write_all(r->joblog_fd, line, (uint64_t)n);
    for (char **arg = r->args->command; err == 0 && *arg != NULL; ++arg) {
        err = write_all(r->joblog_fd, *arg, strlen(*arg));
        if (err == 0) err = write_all(r->joblog_fd, arg[1] != NULL ? " " : "\n", 1);
    }
    if (err != 0) {
        complain("%s: %s", r->args->joblog, strerror(err));
        close(r->joblog_fd);
        r->joblog_fd = -1;
        fail_run(r);
    }
}

void joblog_close(Run *r) {
    if (r->joblog_fd >= 0 && close(r->joblog_fd) != 0) {
        complain("%s: %s", r->args->joblog, strerror(errno));
        r->own_failure = 1;
    }
    r->joblog_fd = -1;
}
