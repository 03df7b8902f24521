/* Starting a worker: its environment, and a clean start between fork and
 * exec (its own process group, known to the watcher, death with us, the
 * limits, mask and signal handling we were started with, /bin/sh for a
 * file that is no executable format). */
#define _GNU_SOURCE

#include "cli_run_parts.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

/* The environment of the workers: ours without any VORLANE_ variable of
 * ours, and four slots in front for each worker's own. VORLANE_FILE is
 * absolute, so that a worker that changes folder still opens the file; it
 * is the name as given otherwise (no links resolved), as a user reads it. */
int worker_environment(Spawn *s, const char *file, int numbered_only) {
    static const char *const kOwn[] = {"VORLANE_FILE=", "VORLANE_INDEX=", "VORLANE_START=",
                                       "VORLANE_END="};
    size_t n = 0;
    while (environ[n] != NULL) ++n;
    /* A stream has no path to make absolute: it is "-". */
    const int absolute = file[0] == '/' || strcmp(file, "-") == 0;
    char *folder = absolute ? NULL : getcwd(NULL, 0);
    if (!absolute && folder == NULL) return -1;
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
        return -1;
    }
    snprintf(file_var, file_len, "%s%s%s%s", kOwn[0], folder != NULL ? folder : "", sep, file);
    free(folder);
    envp[0] = file_var;
    envp[1] = s->env_index;
    envp[2] = s->env_start;
    envp[3] = s->env_end;
    /* A worker of --round-robin takes many blocks: it has a number, and no
     * one range. */
    size_t k = numbered_only ? 2 : 4;
    for (size_t i = 0; i < n; ++i) {
        int own = 0;
        for (int j = 0; j < 4; ++j) own |= strncmp(environ[i], kOwn[j], strlen(kOwn[j])) == 0;
        if (!own) envp[k++] = environ[i];
    }
    envp[k] = NULL;
    s->envp = envp;
    return 0;
}

void free_worker_environment(Spawn *s) {
    if (s->envp != NULL) free(s->envp[0]);
    free(s->envp);
    s->envp = NULL;
}

/* In the child, between fork and exec: only async-signal-safe calls. The
 * worker gets a process group of its own (a Ctrl-C reaches it once, from
 * us, and reaches its own children too), dies with us however we die, and
 * starts with the limits, mask and signal handling we were started with. A
 * file that is no executable format runs through /bin/sh, as execvp does.
 * A failure to start is told to the parent through `report_fd`. */
static void exec_worker(const Spawn *s, int in_read, int out_fd, int report_fd) {
    int err = 0;
    if (setpgid(0, 0) != 0) err = errno;
    /* The parent may have died before the death signal was set: then no
     * one would send it, and our parent is now someone else. */
    if (err == 0 && prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    if (err == 0 && getppid() != s->signals->self) _exit(EXIT_OWN_FAILURE);
    if (err == 0 && s->files_raised && setrlimit(RLIMIT_NOFILE, &s->start_files) != 0) err = errno;
    if (err == 0) err = restore_worker_signals(s->signals);
    if (err == 0 && dup2(in_read, STDIN_FILENO) < 0) err = errno;
    if (err == 0 && dup2(out_fd, STDOUT_FILENO) < 0) err = errno;
    if (err == 0) {
        execvpe(s->command[0], s->command, s->envp);
        err = errno;
    }
    ssize_t ignored = write(report_fd, &err, sizeof err);
    (void)ignored;
    _exit(err == ENOENT ? 127 : 126);
}

pid_t spawn_worker(const Spawn *s, int in_read, int out_fd, int *error, int *command_failed) {
    *command_failed = 0;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        exec_worker(s, in_read, out_fd, report[1]);
    }
    close(report[1]);
    if (pid < 0) {
        *error = errno;
        close(report[0]);
        return -1;
    }
    /* Its group is its pid (setpgid in the child, or it fails to start):
     * known to the watcher before it can start anything. */
    watch_group(s->watch_fd, pid);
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
    watch_forget(s->watch_fd, pid);
    *error = n == (ssize_t)sizeof err ? err : EIO;
    *command_failed = 1;
    return -1;
}
