/* Signals: the ones the loop takes arrive through a descriptor, a signal
 * that was ignored when we started stays ignored, for us and for the
 * workers, and the workers get back the handling we were started with.
 * What each signal does to the run is the scheduler's (cli_loop.c). */
#define _GNU_SOURCE

#include "cli_run_parts.h"

#include <errno.h>
#include <signal.h>
#include <sys/signalfd.h>

/* Every signal whose handling we change, so every one a worker gets back:
 * the terminating signals a user or the system sends to end a job (not only
 * Ctrl-C), which we pass on to the workers' groups, then the ones the loop
 * answers itself (a worker ended, job control). */
static const int kTouched[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                               SIGXCPU, SIGXFSZ, SIGPIPE, SIGCHLD, SIGTSTP, SIGCONT};
#define COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))

static int ignored_at_start(const SignalState *s, int sig) {
    return sigismember(&s->ignored_at_start, sig) == 1;
}

int restore_worker_signals(const SignalState *s) {
    for (size_t i = 0; i < COUNT_OF(kTouched); ++i)
        if (signal(kTouched[i], ignored_at_start(s, kTouched[i]) ? SIG_IGN : SIG_DFL) == SIG_ERR)
            return errno;
    if (sigprocmask(SIG_SETMASK, &s->start_mask, NULL) != 0) return errno;
    return 0;
}

void signal_workers(const Worker *workers, uint64_t slots, int sig) {
    for (uint64_t i = 0; i < slots; ++i)
        if (workers[i].pid > 0) kill(-workers[i].pid, sig);
}

/* Blocks the signals the loop takes through a descriptor. A signal that
 * was ignored when we started (nohup, a shell's background job) stays
 * ignored: whoever started us chose that for the whole job. SIGCHLD is the
 * exception for us alone, as we wait for our workers. */
int open_signal_fd(SignalState *s) {
    sigemptyset(&s->ignored_at_start);
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGCHLD);
    for (size_t i = 0; i < COUNT_OF(kTouched); ++i) {
        struct sigaction now;
        if (sigaction(kTouched[i], NULL, &now) != 0) return -1;
        if (now.sa_handler == SIG_IGN) sigaddset(&s->ignored_at_start, kTouched[i]);
        else sigaddset(&caught, kTouched[i]);
    }
    signal(SIGCHLD, SIG_DFL);
    /* A worker that stops reading is not a reason to die: its pipe fails
     * with EPIPE. Ignored as well as blocked, so that a SIGPIPE of ours
     * still pending at the end is dropped when the mask is restored. */
    signal(SIGPIPE, SIG_IGN);
    if (sigprocmask(SIG_BLOCK, &caught, &s->start_mask) != 0) return -1;
    return signalfd(-1, &caught, SFD_NONBLOCK | SFD_CLOEXEC);
}
