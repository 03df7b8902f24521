/* --joblog FILE: one line for each partition as it ends. */
#define _GNU_SOURCE

#include "cli_run_parts.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int joblog_open(const char *path) {
    static const char kHeader[] =
        "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tStart\tEnd\tCommand\n";
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int err = fd < 0 ? errno : write_all(fd, kHeader, sizeof kHeader - 1);
    if (err != 0) {
        complain("%s: %s", path, strerror(err));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

/* One --joblog line: GNU parallel's columns in its order, so that its
 * readers find them, with the partition's byte range before the command
 * (the one column that holds spaces). */
int log_job(int fd, const RunArgs *a, const Worker *w, int status) {
    struct stat out;
    uint64_t received = fstat(w->out_fd, &out) == 0 ? (uint64_t)out.st_size : 0;
    uint64_t sent = a->no_stdin ? 0 : w->sent;
    char line[512];
    int n = snprintf(line, sizeof line,
                     "%" PRIu64 "\t:\t%lld.%03ld\t%.3f\t%" PRIu64 "\t%" PRIu64 "\t%d\t%d\t%" PRIu64
                     "\t%" PRIu64 "\t",
                     w->index, (long long)w->started.tv_sec, w->started.tv_nsec / 1000000,
                     now_seconds() - w->started_at, sent, received,
                     WIFEXITED(status) ? WEXITSTATUS(status) : 0,
                     WIFSIGNALED(status) ? WTERMSIG(status) : 0, w->first, w->last);
    int err = write_all(fd, line, (uint64_t)n);
    for (char **arg = a->command; err == 0 && *arg != NULL; ++arg) {
        err = write_all(fd, *arg, strlen(*arg));
        if (err == 0) err = write_all(fd, arg[1] != NULL ? " " : "\n", 1);
    }
    if (err != 0) {
        complain("%s: %s", a->joblog, strerror(err));
        return -1;
    }
    return 0;
}

int joblog_close(int fd, const char *path) {
    if (fd >= 0 && close(fd) != 0) {
        complain("%s: %s", path, strerror(errno));
        return -1;
    }
    return 0;
}
