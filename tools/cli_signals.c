/* Signals: the terminating ones are passed on to the workers' process
 * groups, Ctrl-Z stops the workers and us as one job, and a signal that
 * was ignored when we started stays ignored, for us and for the workers. */
#define _GNU_SOURCE

#include "cli_run.h"

#include <errno.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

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

int restore_worker_signals(const Run *r) {
    for (size_t i = 0; i < COUNT_OF(kTouched); ++i)
        if (signal(kTouched[i], ignored_at_start(r, kTouched[i]) ? SIG_IGN : SIG_DFL) == SIG_ERR)
            return errno;
    if (sigprocmask(SIG_SETMASK, &r->start_mask, NULL) != 0) return errno;
    return 0;
}

void signal_workers(Run *r, int sig) {
    for (uint64_t i = 0; i < r->slots; ++i)
        if (r->workers[i].pid > 0) kill(-r->workers[i].pid, sig);
}

/* Ctrl-Z: the workers stop, then we do, as one job; SIGCONT (fg, bg)
 * wakes us, and we wake them. */
static void suspend(Run *r) {
    signal_workers(r, SIGTSTP);
    kill(r->self, SIGSTOP);
}

void handle_signals(Run *r) {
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

/* Blocks the signals the loop takes through a descriptor. A signal that
 * was ignored when we started (nohup, a shell's background job) stays
 * ignored: whoever started us chose that for the whole job. SIGCHLD is the
 * exception for us alone, as we wait for our workers. */
int open_signal_fd(Run *r) {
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
