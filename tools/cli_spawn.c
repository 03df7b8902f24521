/* Starting a worker: its input pipe and output file, its environment, and
 * a clean start between fork and exec (its own process group, death with
 * us, the limits, mask and signal handling we were started with, /bin/sh
 * for a file that is no executable format). */
#define _GNU_SOURCE

#include "cli_run.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

/* The environment of the workers: ours without any VORLANE_ variable of
 * ours, and four slots in front for each worker's own. VORLANE_FILE is
 * absolute, so that a worker that changes folder still opens the file; it
 * is the name as given otherwise (no links resolved), as a user reads it. */
char **worker_environment(Run *r, const char *file) {
    static const char *const kOwn[] = {"VORLANE_FILE=", "VORLANE_INDEX=", "VORLANE_START=",
                                       "VORLANE_END="};
    size_t n = 0;
    while (environ[n] != NULL) ++n;
    /* A stream has no path to make absolute: it is "-". */
    const int absolute = file[0] == '/' || r->stream != NULL;
    char *folder = absolute ? NULL : getcwd(NULL, 0);
    if (!absolute && folder == NULL) return NULL;
    const char *sep = folder == NULL || strcmp(folder, "/") == 0 ? "" : "/";
    if (folder != NULL && file[0] == '.' && file[1] == '/') file += 2;
    char **envp = calloc(n + 5, sizeof *envp);
    size_t file_len =
        strlen(kOwn[0]) + (folder != NULL ? strlen(folder) : 0) + strlen(sep) + strlen(file) + 1;
    char *file_var = malloc(file_len);
    if (envp == NULL || file_var == NULL) {
        free(envp);
        free(file_var);
        free(folder);
        return NULL;
    }
    snprintf(file_var, file_len, "%s%s%s%s", kOwn[0], folder != NULL ? folder : "", sep, file);
    free(folder);
    envp[0] = file_var;
    envp[1] = r->env_index;
    envp[2] = r->env_start;
    envp[3] = r->env_end;
    /* A worker of --round-robin takes many blocks: it has a number, and no
     * one range. */
    size_t k = r->args->round_robin ? 2 : 4;
    for (size_t i = 0; i < n; ++i) {
        int own = 0;
        for (int j = 0; j < 4; ++j) own |= strncmp(environ[i], kOwn[j], strlen(kOwn[j])) == 0;
        if (!own) envp[k++] = environ[i];
    }
    envp[k] = NULL;
    return envp;
}

/* In the child, between fork and exec: only async-signal-safe calls. The
 * worker gets a process group of its own (a Ctrl-C reaches it once, from
 * us, and reaches its own children too), dies with us however we die, and
 * starts with the limits, mask and signal handling we were started with. A
 * file that is no executable format runs through /bin/sh, as execvp does.
 * A failure to start is told to the parent through `report_fd`. */
static void exec_worker(const Run *r, int in_read, int out_fd, int report_fd) {
    int err = 0;
    if (setpgid(0, 0) != 0) err = errno;
    /* The parent may have died before the death signal was set: then no
     * one would send it, and our parent is now someone else. */
    if (err == 0 && prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    if (err == 0 && getppid() != r->self) _exit(EXIT_OWN_FAILURE);
    if (err == 0 && r->files_raised && setrlimit(RLIMIT_NOFILE, &r->start_files) != 0) err = errno;
    if (err == 0) err = restore_worker_signals(r);
    if (err == 0 && dup2(in_read, STDIN_FILENO) < 0) err = errno;
    if (err == 0 && dup2(out_fd, STDOUT_FILENO) < 0) err = errno;
    if (err == 0) {
        execvpe(r->args->command[0], r->args->command, r->envp);
        err = errno;
    }
    ssize_t ignored = write(report_fd, &err, sizeof err);
    (void)ignored;
    _exit(err == ENOENT ? 127 : 126);
}

/* Starts a worker. Returns its pid, or -1 with *error set: the errno of a
 * COMMAND that cannot be started (after exec_worker failed) when
 * *command_failed, our own failure otherwise. */
static pid_t spawn_worker(const Run *r, int in_read, int out_fd, int *error, int *command_failed) {
    *command_failed = 0;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        exec_worker(r, in_read, out_fd, report[1]);
    }
    close(report[1]);
    if (pid < 0) {
        *error = errno;
        close(report[0]);
        return -1;
    }
    /* The report pipe closes at exec: by then the child is in its own
     * group, so signalling the group can never miss it. */
    int err = 0;
    ssize_t n;
    do n = read(report[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == 0) return pid;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *error = n == (ssize_t)sizeof err ? err : EIO;
    *command_failed = 1;
    return -1;
}

int start_worker(Run *r, Worker *w) {
    const uint64_t index = r->next_start;
    ByteRange range;
    if (r->stream != NULL) {
        range.start = r->stream->ready.start;
        range.end = range.start + r->stream->ready.len;
    } else if (input_chunk(r->in, index, &range) != 0) {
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

    snprintf(r->env_index, sizeof r->env_index, "VORLANE_INDEX=%" PRIu64, index);
    snprintf(r->env_start, sizeof r->env_start, "VORLANE_START=%" PRIu64, range.start);
    snprintf(r->env_end, sizeof r->env_end, "VORLANE_END=%" PRIu64, range.end);
    int err = 0, command_failed = 0;
    pid_t pid = spawn_worker(r, in_read, out_fd, &err, &command_failed);
    if (pid < 0 && command_failed) {
        complain("%s: %s", r->args->command[0], strerror(err));
        r->spawn_error = err;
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
    pid_t decoder = 0;
    if (in_write >= 0 && r->in != NULL && r->in->format != VORLANE_FORMAT_PLAIN) {
        /* A compressed partition reaches its worker from a decoder process
         * of its own (cli_decode.c), not through our loop. Without one the
         * worker would read an empty input as if it were its partition. */
        decoder = start_decoder(r, index, in_write, pid);
        if (decoder < 0) {
            complain("cannot start the decoder of worker %" PRIu64 ": %s", index, strerror(errno));
            kill(pid, SIGKILL);
            fail_run(r);
        }
        close(in_write);
        in_write = -1;
    }

    memset(w, 0, sizeof *w);
    clock_gettime(CLOCK_REALTIME, &w->started);
    w->started_at = now_seconds();
    w->pid = pid;
    w->decoder = decoder > 0 ? decoder : 0;
    w->index = index;
    w->in_fd = in_write;
    w->out_fd = out_fd;
    w->body_start = range.start;
    if (r->header_end > 0 && index > 0) {
        /* A partition that starts before the header's end (the blank and
         * comment lines before a CSV header can span partitions) holds the
         * rest of the header itself: only the bytes before it go first. */
        w->pos[0] = 0;
        w->end[0] = r->header_end < range.start ? r->header_end : range.start;
    }
    w->pos[1] = range.start;
    w->end[1] = range.end;
    if (r->stream != NULL) {
        w->end[1] = 0;
        stream_give_block(r, w);
    }
    ++r->running;
    ++r->next_start;
    return 0;
}
