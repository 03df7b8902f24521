/* A worker's partition of a compressed input, decoded into its input pipe
 * by a process of its own started beside it: each partition is decoded in
 * its own process, as its worker runs, never by this one for all of them.
 * A partition whose data is damaged stops its worker (SIGTERM, after the
 * decoder's message), so that worker fails and the others go on. */
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "cli_run.h"

pid_t start_decoder(const Run *r, uint64_t index, int pipe_write, pid_t worker) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    /* The child: it dies with us, writes with blocking writes, and takes a
     * worker that stopped reading (EPIPE) as the end of its work. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != r->self) _exit(EXIT_OWN_FAILURE);
    signal(SIGPIPE, SIG_IGN);
    sigprocmask(SIG_SETMASK, &r->start_mask, NULL);
    fcntl(pipe_write, F_SETFL, 0);
    int err = input_write_compressed(r->in, &r->in->parts[index], pipe_write);
    if (err == 0 || err == EPIPE) _exit(0);
    if (err > 0) complain("%s: partition %" PRIu64 ": %s", r->in->name, index, strerror(err));
    kill(worker, SIGTERM);
    _exit(EXIT_FAILURE_RUN);
}
