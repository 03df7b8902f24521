/* `vorlane run`: one plan, then up to JOBS workers at once, each running
 * COMMAND with its partition on standard input.
 *
 * Everything happens in one thread around poll(): the workers' input pipes
 * are fed as they drain, a signalfd brings SIGCHLD (a worker ended) and the
 * terminating signals (passed on to the workers), and a worker's output is
 * printed whole once it ends. Partition bytes go from the page cache into
 * the pipes with splice(), never through this process's memory; each
 * worker's output waits in an unlinked temporary file. So the memory of a
 * run stays a few pages per worker, whatever the file and output sizes. */
#define _GNU_SOURCE

#include "cli_run.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

/* A worker asked to stop gets this long before SIGTERM, then SIGKILL. */
#define STOP_TERM_AFTER_SECONDS 2.0
#define STOP_KILL_AFTER_SECONDS 5.0
/* Once the reader of our output has gone, nothing a worker does can reach
 * anyone: it gets SIGTERM at once and SIGKILL this soon after. */
#define GONE_KILL_AFTER_SECONDS 1.0

/* GNU parallel's cap on the count of failed workers in the exit status. */
#define MAX_FAILED_STATUS 101
#define EXIT_OWN_FAILURE 255
/* Largest pipe buffer asked for: fewer wake-ups per partition. */
#define PIPE_BUFFER_BYTES (1 << 20)

typedef struct {
    Planning planning;
    uint64_t jobs;
    int has_jobs;
    int keep_order;
    int tag;
    int header;
    uint64_t header_records; /* how many records --header puts first */
    const char *header_lines_typed;
    const char *no_header_typed;
    int no_stdin;
    int progress;
    const char *joblog;
    /* --halt: after `halt_after` failures (or successes, with
     * `halt_on_success`) start nothing more, and with `halt_now` stop what
     * runs. 0: never. */
    uint64_t halt_after;
    int halt_on_success;
    int halt_now;
    const char *file;
    char **command; /* NULL-terminated */
} RunArgs;

/* One running worker. A worker's input is up to two segments of the file:
 * the header record (with --header, for every partition but the first)
 * and its partition. */
typedef struct {
    pid_t pid; /* 0: the slot is free */
    uint64_t index;
    int in_fd;  /* write end of its input pipe; -1 once fed or given up */
    int out_fd; /* its spill file */
    uint64_t pos[2], end[2];
    int segment;
    uint64_t body_start;
    struct timespec started; /* wall clock, for --joblog */
    double started_at;       /* monotonic */
} Worker;

typedef struct {
    const RunArgs *args;
    Input *in;
    uint64_t count;
    uint64_t header_end; /* 0: no header to prepend */
    Worker *workers;
    uint64_t slots;
    uint64_t running;
    uint64_t next_start;
    /* -k: outputs of ended workers wait here until their turn. */
    int *pending;
    uint64_t lookahead;
    uint64_t next_emit;
    /* Spawning, and what the workers get back of the state we started in. */
    char **envp;
    char env_index[48], env_start[48], env_end[48];
    pid_t self;
    struct rlimit start_files; /* RLIMIT_NOFILE before we raised it */
    int files_raised;
    sigset_t start_mask;
    sigset_t ignored_at_start; /* among the signals we touch */
    int devnull;
    int signal_fd;
    int joblog_fd; /* -1: no --joblog */
    int feed_by_write; /* splice is not available for this file */
    /* Outcome. */
    uint64_t failed;
    int stop_signal;    /* a terminating signal arrived and was passed on */
    uint64_t succeeded;
    int halted;         /* --halt was reached: nothing more starts */
    int halted_now;     /* ... and the running workers were asked to end */
    int stdout_gone;    /* the reader of our output went away */
    int watch_stdout;   /* standard output can tell us its reader has gone */
    int spawn_error;    /* errno of a COMMAND that cannot be started */
    int own_failure;    /* we failed while workers ran */
    /* Stopping: when it began, and how far the workers have been pushed. */
    double stop_began;
    int escalation;
    /* Progress. */
    Progress progress;
    uint64_t done;
    uint64_t done_bytes;
} Run;

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* ---- Command line ------------------------------------------------------- */

/* never, or WHEN,fail=N or WHEN,success=N with WHEN now or soon, as GNU
 * parallel spells them (counts only). */
static int parse_halt(RunArgs *a, const char *typed, const char *value) {
    a->halt_after = 0;
    if (strcmp(value, "never") == 0) return 0;
    const char *rest = NULL;
    if (strncmp(value, "now,", 4) == 0) {
        a->halt_now = 1;
        rest = value + 4;
    } else if (strncmp(value, "soon,", 5) == 0) {
        a->halt_now = 0;
        rest = value + 5;
    }
    const char *count = NULL;
    if (rest != NULL && strncmp(rest, "fail=", 5) == 0) {
        a->halt_on_success = 0;
        count = rest + 5;
    } else if (rest != NULL && strncmp(rest, "success=", 8) == 0) {
        a->halt_on_success = 1;
        count = rest + 8;
    }
    if (count == NULL) {
        complain("%s: '%s' is not never, now,fail=N, soon,fail=N, now,success=N or soon,success=N",
                 typed, value);
        return EXIT_USAGE;
    }
    int rc = parse_count(typed, count, &a->halt_after);
    if (rc == 0 && a->halt_after == 0) {
        complain("%s: the count must be at least 1", typed);
        rc = EXIT_USAGE;
    }
    return rc;
}

static int apply_option(void *context, OptionId id, const char *typed, const char *value) {
    RunArgs *a = context;
    switch (id) {
    case OPT_PARTITIONS:
    case OPT_TARGET_SIZE:
    case OPT_DELIMITER:
    case OPT_CSV:
    case OPT_CSV_RFC4180:
    case OPT_SEP:
    case OPT_QUOTE:
    case OPT_ESCAPE:
    case OPT_COMMENT:
    case OPT_LINE_END:
    case OPT_NO_DOUBLEQUOTE:
        return planning_apply(&a->planning, id, typed, value);
    case OPT_JOBS:
        a->has_jobs = 1;
        return parse_count(typed, value, &a->jobs);
    case OPT_KEEP_ORDER: a->keep_order = 1; return 0;
    case OPT_TAG: a->tag = 1; return 0;
    case OPT_HEADER: a->header = 1; return 0;
    case OPT_HEADER_LINES: {
        int rc = parse_count(typed, value, &a->header_records);
        if (rc == 0 && a->header_records == 0) {
            complain("%s: must be at least 1", typed);
            rc = EXIT_USAGE;
        }
        a->header = 1;
        a->header_lines_typed = typed;
        return rc;
    }
    case OPT_NO_HEADER: a->no_header_typed = typed; return 0;
    case OPT_NO_STDIN: a->no_stdin = 1; return 0;
    case OPT_PROGRESS: a->progress = 1; return 0;
    case OPT_JOBLOG: a->joblog = value; return 0;
    case OPT_HALT: return parse_halt(a, typed, value);
    default: return EXIT_USAGE; /* the table gives run no other option */
    }
}

static int parse_args(int argc, char **argv, RunArgs *a) {
    /* COMMAND follows '--' (or FILE): its own options are never ours. */
    int dashes = 0;
    for (int i = 1; i < argc && dashes == 0; ++i)
        if (strcmp(argv[i], "--") == 0) dashes = i;
    int first = 0;
    int rc = parse_options(dashes > 0 ? dashes : argc, argv, CMD_RUN, dashes == 0, apply_option, a,
                           &first);
    if (rc != 0) return rc;
    int operands_end = dashes > 0 ? dashes : argc;
    if (first >= operands_end) {
        complain("missing FILE (vorlane run [OPTIONS] FILE -- COMMAND [ARG...])");
        return EXIT_USAGE;
    }
    a->file = argv[first];
    int command_at = first + 1;
    if (dashes > 0) {
        if (first + 1 < dashes) {
            complain("unexpected argument '%s' (FILE is already '%s'; COMMAND goes after '--')",
                     argv[first + 1], argv[first]);
            return EXIT_USAGE;
        }
        command_at = dashes + 1;
    }
    if (command_at >= argc) {
        complain("missing COMMAND (vorlane run [OPTIONS] FILE -- COMMAND [ARG...])");
        return EXIT_USAGE;
    }
    a->command = argv + command_at;
    int checked = planning_check(&a->planning);
    if (checked != 0) return checked;
    if (a->no_header_typed != NULL && a->header) {
        complain("%s cannot be combined with %s", a->no_header_typed,
                 a->header_lines_typed != NULL ? a->header_lines_typed : "--header");
        return EXIT_USAGE;
    }
    if (a->no_header_typed != NULL && a->planning.csv_typed == NULL) {
        complain("%s is for --csv or --csv-rfc4180 (other files get no header unless asked)",
                 a->no_header_typed);
        return EXIT_USAGE;
    }
    /* A CSV partition is read as a CSV file only with its column names;
     * workers that read their own range take them from the file. A file
     * without column names says so with --no-header. */
    if (a->planning.csv_typed != NULL && !a->no_stdin && a->no_header_typed == NULL) a->header = 1;
    if (a->header_records == 0) a->header_records = 1;
    if (a->planning.kind == OPT_END) {
        complain("give one of -n (--partitions), --target-size");
        return EXIT_USAGE;
    }
    if (a->header && a->no_stdin) {
        complain("--header cannot be combined with --no-stdin (workers read no input from us)");
        return EXIT_USAGE;
    }
    return 0;
}

/* ---- Workers ------------------------------------------------------------ */

/* The environment of the workers: ours without any VORLANE_ variable of
 * ours, and four slots in front for each worker's own. VORLANE_FILE is
 * absolute, so that a worker that changes folder still opens the file; it
 * is the name as given otherwise (no links resolved), as a user reads it. */
static char **worker_environment(Run *r, const char *file) {
    static const char *const kOwn[] = {"VORLANE_FILE=", "VORLANE_INDEX=", "VORLANE_START=",
                                       "VORLANE_END="};
    size_t n = 0;
    while (environ[n] != NULL) ++n;
    char *folder = file[0] == '/' ? NULL : getcwd(NULL, 0);
    if (file[0] != '/' && folder == NULL) return NULL;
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
    size_t k = 4;
    for (size_t i = 0; i < n; ++i) {
        int own = 0;
        for (int j = 0; j < 4; ++j) own |= strncmp(environ[i], kOwn[j], strlen(kOwn[j])) == 0;
        if (!own) envp[k++] = environ[i];
    }
    envp[k] = NULL;
    return envp;
}

/* Every signal whose handling we change, so every one a worker gets back:
 * the terminating signals a user or the system sends to end a job (not only
 * Ctrl-C), which we pass on to the workers' groups, then the ones the loop
 * answers itself (a worker ended, job control). */
static const int kTouched[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                               SIGXCPU, SIGXFSZ, SIGPIPE, SIGCHLD, SIGTSTP, SIGCONT};
#define COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))

static int ignored_at_start(const Run *r, int sig) {
    return sigismember(&r->ignored_at_start, sig) == 1;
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
    for (size_t i = 0; err == 0 && i < COUNT_OF(kTouched); ++i)
        if (signal(kTouched[i], ignored_at_start(r, kTouched[i]) ? SIG_IGN : SIG_DFL) == SIG_ERR)
            err = errno;
    if (err == 0 && sigprocmask(SIG_SETMASK, &r->start_mask, NULL) != 0) err = errno;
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

static void signal_workers(Run *r, int sig) {
    for (uint64_t i = 0; i < r->slots; ++i)
        if (r->workers[i].pid > 0) kill(-r->workers[i].pid, sig);
}

static void stop_feeding(Run *r) {
    for (uint64_t i = 0; i < r->slots; ++i) {
        Worker *w = &r->workers[i];
        if (w->pid > 0 && w->in_fd >= 0) {
            close(w->in_fd);
            w->in_fd = -1;
        }
    }
}

/* Our own failure while workers run: no new workers, the running ones are
 * asked to end. */
static void fail_run(Run *r) {
    if (!r->own_failure) {
        r->own_failure = 1;
        stop_feeding(r);
        signal_workers(r, SIGTERM);
    }
}

static int start_worker(Run *r, Worker *w) {
    const uint64_t index = r->next_start;
    ByteRange range;
    if (input_chunk(r->in, index, &range) != 0) {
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

    memset(w, 0, sizeof *w);
    clock_gettime(CLOCK_REALTIME, &w->started);
    w->started_at = now_seconds();
    w->pid = pid;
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
    ++r->running;
    ++r->next_start;
    return 0;
}

/* Moves as much of a worker's input into its pipe as fits now. */
static void feed(Run *r, Worker *w) {
    while (w->in_fd >= 0 && w->segment < 2) {
        uint64_t left = w->end[w->segment] - w->pos[w->segment];
        if (left == 0) {
            ++w->segment;
            continue;
        }
        size_t step = left > PIPE_BUFFER_BYTES ? PIPE_BUFFER_BYTES : (size_t)left;
        ssize_t n;
        if (!r->feed_by_write) {
            loff_t offset = (loff_t)w->pos[w->segment];
            n = splice(r->in->fd, &offset, w->in_fd, NULL, step, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        } else {
            /* Straight from the library's mapping: one copy, into the pipe.
             * A page cut off by truncation fails the write with EFAULT
             * rather than raising SIGBUS. */
            n = write(w->in_fd, r->in->base + w->pos[w->segment], step);
        }
        if (n > 0) {
            w->pos[w->segment] += (uint64_t)n;
            continue;
        }
        if (n == 0) {
            complain("%s: the file shrank while it was being read", r->in->name);
            fail_run(r);
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        if (errno == EINVAL && !r->feed_by_write) {
            r->feed_by_write = 1; /* a file system without splice */
            continue;
        }
        if (errno == EPIPE) break; /* the worker stopped reading: its choice */
        if (errno == EFAULT) complain("%s: the file shrank while it was being read", r->in->name);
        else complain("cannot feed worker %" PRIu64 ": %s", w->index, strerror(errno));
        fail_run(r);
        return;
    }
    if (w->in_fd >= 0) close(w->in_fd);
    w->in_fd = -1;
}

/* ---- Output ------------------------------------------------------------- */

/* An output that ends inside a line would be overwritten by the next draw
 * of the progress line on the same terminal: the line is ended on the
 * screen (standard error), the output itself stays as the worker wrote it. */
static void end_output_line(Run *r, int fd) {
    if (!r->progress.active || !r->progress.shared) return;
    struct stat st;
    char last = '\n';
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n')
        write_all(STDERR_FILENO, "\n", 1);
}

/* Whoever reads our output has gone: the rest is wasted work. */
static void reader_gone(Run *r) {
    if (!r->stdout_gone) {
        r->stdout_gone = 1;
        stop_feeding(r);
        signal_workers(r, SIGTERM);
    }
}

static void print_output(Run *r, int fd, uint64_t index) {
    if (!r->stdout_gone && !r->own_failure) {
        progress_clear(&r->progress);
        int err;
        if (r->args->tag) {
            char tag[32];
            snprintf(tag, sizeof tag, "%" PRIu64 "\t", index);
            err = spill_emit_tagged(fd, STDOUT_FILENO, tag);
        } else {
            err = spill_emit(fd, STDOUT_FILENO);
        }
        if (err == 0) end_output_line(r, fd);
        if (err == EPIPE) {
            reader_gone(r);
        } else if (err != 0) {
            complain("cannot write to standard output: %s", strerror(err));
            fail_run(r);
        }
    }
    close(fd);
}

/* With -k, prints every waiting output whose turn has come. */
static void print_in_order(Run *r) {
    while (r->next_emit < r->next_start) {
        int *slot = &r->pending[r->next_emit % r->lookahead];
        if (*slot < 0) return;
        print_output(r, *slot, r->next_emit);
        *slot = -1;
        ++r->next_emit;
    }
}

static int stopping(const Run *r) {
    return r->stop_signal || r->stdout_gone || r->own_failure || r->halted_now;
}

/* --halt: counted as partitions end; workers ended by a halt `now` are
 * neither failures nor successes. */
static void check_halt(Run *r) {
    const RunArgs *a = r->args;
    if (a->halt_after == 0 || r->halted) return;
    if ((a->halt_on_success ? r->succeeded : r->failed) < a->halt_after) return;
    r->halted = 1;
    if (a->halt_now) {
        r->halted_now = 1;
        stop_feeding(r);
        signal_workers(r, SIGTERM);
    }
}

/* Names a failed partition as it ends, so that the exit status (a count)
 * is never the only trace of it. Workers we ended ourselves while stopping
 * are not failures worth a line each. */
static void report_failure(const Run *r, const Worker *w, int status) {
    if (stopping(r)) return;
    char how[64];
    if (WIFSIGNALED(status)) {
        const char *name = sigabbrev_np(WTERMSIG(status));
        snprintf(how, sizeof how, "was killed by signal %d (SIG%s)", WTERMSIG(status),
                 name != NULL ? name : "?");
    } else {
        snprintf(how, sizeof how, "exited with status %d", WEXITSTATUS(status));
    }
    complain("partition %" PRIu64 " (bytes %" PRIu64 "-%" PRIu64 ") %s", w->index, w->body_start,
             w->end[1], how);
}

/* One --joblog line: GNU parallel's columns in its order, so that its
 * readers find them, with the partition's byte range before the command
 * (the one column that holds spaces). */
static void log_job(Run *r, const Worker *w, int status) {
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

static void worker_ended(Run *r, Worker *w, int status) {
    if (w->in_fd >= 0) close(w->in_fd); /* ended without reading it all: fine */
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

/* ---- Signals ------------------------------------------------------------ */

static void reap(Run *r) {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (uint64_t i = 0; i < r->slots; ++i)
            if (r->workers[i].pid == pid) worker_ended(r, &r->workers[i], status);
    }
}

/* Ctrl-Z: the workers stop, then we do, as one job; SIGCONT (fg, bg)
 * wakes us, and we wake them. */
static void suspend(Run *r) {
    signal_workers(r, SIGTSTP);
    kill(r->self, SIGSTOP);
}

static void handle_signals(Run *r) {
    struct signalfd_siginfo info;
    while (read(r->signal_fd, &info, sizeof info) == (ssize_t)sizeof info) {
        int sig = (int)info.ssi_signo;
        if (sig == SIGCHLD) {
            reap(r);
        } else if (sig == SIGTSTP) {
            suspend(r);
        } else if (sig == SIGCONT) {
            signal_workers(r, SIGCONT);
        } else if (sig == SIGPIPE && (pid_t)info.ssi_pid == r->self) {
            /* Our own write to a pipe whose reader has gone: the write
             * failed with EPIPE, and that is where it is handled. */
        } else if (r->stop_signal == 0) {
            /* Pass the signal on, feed nothing more, start nothing more. */
            r->stop_signal = sig;
            stop_feeding(r);
            signal_workers(r, sig);
        } else {
            /* Asked twice: the workers do not get a say any more. */
            signal_workers(r, SIGKILL);
        }
    }
}

/* ---- The run ------------------------------------------------------------ */

static int may_start(const Run *r) {
    if (stopping(r) || r->spawn_error || r->halted) return 0;
    if (r->running >= r->slots || r->next_start >= r->count) return 0;
    return !r->args->keep_order || r->next_start - r->next_emit < r->lookahead;
}

static uint64_t bytes_done(const Run *r) {
    uint64_t bytes = r->done_bytes;
    for (uint64_t i = 0; i < r->slots; ++i) {
        const Worker *w = &r->workers[i];
        if (w->pid > 0) bytes += (r->args->no_stdin ? w->body_start : w->pos[1]) - w->body_start;
    }
    return bytes;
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
    struct pollfd *fds = calloc(r->slots + 2, sizeof *fds);
    Worker **owners = calloc(r->slots + 2, sizeof *owners);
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
        if (r->running == 0 && !may_start(r)) break;

        nfds_t n = 0;
        fds[n].fd = r->signal_fd;
        fds[n].events = POLLIN;
        owners[n++] = NULL;
        /* A pipe or socket whose reader has gone reports POLLERR at once,
         * not at our next write, which may be a worker's lifetime away. */
        fds[n].fd = r->watch_stdout && !r->stdout_gone ? STDOUT_FILENO : -1;
        fds[n].events = 0;
        owners[n++] = NULL;
        for (uint64_t i = 0; i < r->slots; ++i) {
            Worker *w = &r->workers[i];
            if (w->pid > 0 && w->in_fd >= 0) {
                fds[n].fd = w->in_fd;
                fds[n].events = POLLOUT;
                owners[n++] = w;
            }
        }
        int timeout_ms = r->progress.active || stopping(r) ? 200 : -1;
        int ready = poll(fds, n, timeout_ms);
        if (ready < 0 && errno != EINTR) {
            complain("poll: %s", strerror(errno));
            fail_run(r);
            break;
        }
        for (nfds_t i = 2; ready > 0 && i < n; ++i)
            if (fds[i].revents != 0 && owners[i]->pid > 0 && owners[i]->in_fd >= 0)
                feed(r, owners[i]);
        if (ready > 0 && (fds[1].revents & (POLLERR | POLLHUP)) != 0) reader_gone(r);
        if (ready > 0 && fds[0].revents != 0) handle_signals(r);
        escalate(r);
        progress_draw(&r->progress, r->done, bytes_done(r), 0);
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
    if (jobs == 0 || jobs > r->count) jobs = r->count;
    /* Each worker holds three descriptors while it runs. */
    uint64_t budget = descriptors > 64 ? (descriptors - 32) / 3 : 8;
    r->slots = jobs < budget ? jobs : budget;
    r->lookahead = descriptors > 3 * r->slots + 32 ? descriptors - 3 * r->slots - 32 : r->slots;
    if (r->lookahead < r->slots) r->lookahead = r->slots;
    if (r->lookahead > r->count) r->lookahead = r->count;

    r->workers = calloc(r->slots, sizeof *r->workers);
    r->pending = a->keep_order ? malloc(r->lookahead * sizeof *r->pending) : NULL;
    r->envp = worker_environment(r, a->file);
    if (r->workers == NULL || r->envp == NULL || (a->keep_order && r->pending == NULL)) {
        complain("out of memory for %" PRIu64 " workers", r->slots);
        return EXIT_FAILURE_RUN;
    }
    for (uint64_t i = 0; a->keep_order && i < r->lookahead; ++i) r->pending[i] = -1;
    if (a->joblog != NULL) {
        static const char kHeader[] =
            "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tStart\tEnd\tCommand\n";
        r->joblog_fd = open(a->joblog, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        int err = r->joblog_fd < 0 ? errno : write_all(r->joblog_fd, kHeader, sizeof kHeader - 1);
        if (err != 0) {
            complain("%s: %s", a->joblog, strerror(err));
            return EXIT_FAILURE_RUN;
        }
    }
    r->devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (r->devnull < 0) {
        complain("/dev/null: %s", strerror(errno));
        return EXIT_FAILURE_RUN;
    }
    if (a->header) r->header_end = header_end(r->in, &a->planning, a->header_records);
    return 0;
}

/* Blocks the signals the loop takes through a descriptor. A signal that
 * was ignored when we started (nohup, a shell's background job) stays
 * ignored: whoever started us chose that for the whole job. SIGCHLD is the
 * exception for us alone, as we wait for our workers. */
static int open_signal_fd(Run *r) {
    sigemptyset(&r->ignored_at_start);
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGCHLD);
    for (size_t i = 0; i < COUNT_OF(kTouched); ++i) {
        struct sigaction now;
        if (sigaction(kTouched[i], NULL, &now) != 0) return -1;
        if (now.sa_handler == SIG_IGN) sigaddset(&r->ignored_at_start, kTouched[i]);
        else sigaddset(&caught, kTouched[i]);
    }
    signal(SIGCHLD, SIG_DFL);
    /* A worker that stops reading is not a reason to die: its pipe fails
     * with EPIPE. Ignored as well as blocked, so that a SIGPIPE of ours
     * still pending at the end is dropped when the mask is restored. */
    signal(SIGPIPE, SIG_IGN);
    if (sigprocmask(SIG_BLOCK, &caught, &r->start_mask) != 0) return -1;
    return signalfd(-1, &caught, SFD_NONBLOCK | SFD_CLOEXEC);
}

/* Whether standard output can report that its reader went away: a pipe or
 * a socket. */
static int stdout_has_reader(void) {
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

/* The exit status is GNU parallel's (the count of failures, at most 101):
 * one line says what it counts. */
static void report_summary(const Run *r) {
    if (r->stop_signal != 0 || r->stdout_gone) return;
    if (r->halted)
        complain("--halt: stopped after %" PRIu64 " partition%s %s; %" PRIu64 " of %" PRIu64
                 " partitions ran to their end",
                 r->args->halt_after, r->args->halt_after == 1 ? "" : "s",
                 r->args->halt_on_success ? "succeeded" : "failed", r->failed + r->succeeded,
                 r->count);
    if (r->failed == 0) return;
    complain("%" PRIu64 " of %" PRIu64 " partitions failed%s", r->failed, r->count,
             r->failed > MAX_FAILED_STATUS ? " (the exit status counts at most 101)" : "");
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
    if (r->own_failure) return EXIT_OWN_FAILURE;
    if (r->spawn_error != 0) return r->spawn_error == ENOENT ? 127 : 126;
    return r->failed > MAX_FAILED_STATUS ? MAX_FAILED_STATUS : (int)r->failed;
}

/* What setup and the signal watch took, whether or not the run started.
 * A joblog that cannot be closed lost lines: our own failure. */
static void release(Run *r) {
    if (r->signal_fd >= 0) close(r->signal_fd);
    if (r->devnull >= 0) close(r->devnull);
    if (r->joblog_fd >= 0 && close(r->joblog_fd) != 0) {
        complain("%s: %s", r->args->joblog, strerror(errno));
        r->own_failure = 1;
    }
    if (r->envp != NULL) free(r->envp[0]);
    free(r->envp);
    free(r->workers);
    free(r->pending);
}

int command_run(int argc, char **argv) {
    RunArgs a;
    memset(&a, 0, sizeof a);
    planning_init(&a.planning);
    int rc = parse_args(argc, argv, &a);
    if (rc == -1) return EXIT_OK;
    if (rc != 0) return rc;

    fill_standard_descriptors();
    Input in;
    rc = input_open(&in, a.file);
    if (rc != 0) return rc;
    Run r;
    memset(&r, 0, sizeof r);
    r.args = &a;
    r.in = &in;
    r.devnull = -1;
    r.signal_fd = -1;
    r.joblog_fd = -1;
    rc = input_map(&in);
    if (rc == 0) {
        r.count = input_plan(&in, &a.planning);
        if (r.count == UINT64_MAX) rc = EXIT_FAILURE_RUN;
    }
    if (rc == 0 && r.count > 0) rc = setup(&r, raise_descriptor_limit(&r.start_files, &r.files_raised));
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
        input_close(&in);
        return rc;
    }
    progress_start(&r.progress, a.progress, r.count, in.length);
    event_loop(&r);
    if (a.keep_order) {
        /* After a stop, print what ended, still in order, past the gaps. */
        for (; r.next_emit < r.next_start; ++r.next_emit) {
            int *slot = &r.pending[r.next_emit % r.lookahead];
            if (*slot >= 0) print_output(&r, *slot, r.next_emit);
            *slot = -1;
        }
    }
    progress_draw(&r.progress, r.done, bytes_done(&r), 1);
    report_summary(&r);

    release(&r);
    input_close(&in);
    rc = outcome(&r);
    sigprocmask(SIG_SETMASK, &r.start_mask, NULL);
    return rc;
}
