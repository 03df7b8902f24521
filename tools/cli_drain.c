/* How long a worker's pipe is left to drain before it is fed again: the
 * loop's guard against feeding a slow reader a page at a time. */
#define _GNU_SOURCE

#include "cli_run_parts.h"

#include <fcntl.h>
#include <sys/ioctl.h>

/* A reader this fast drains half a pipe in less time than a wait on this
 * kind of machine takes, so it is fed whenever it makes room. */
#define FAST_READER_BYTES_PER_SECOND 1e9
/* The longest wait: about the time a slow reader (awk, say) takes for half
 * of a 1 MiB pipe. A wait followed down below the shortest is no wait. */
#define LONGEST_DRAIN_WAIT 0.002
#define SHORTEST_DRAIN_WAIT 0.00005

double let_pipe_drain(Worker *w, double now) {
    const double since = w->drain_since;
    w->drain_since = 0;
    if (w->drain_wait == 0) w->drain_wait = LONGEST_DRAIN_WAIT;
    const double elapsed = now - w->started_at;
    int queued = 0;
    int capacity = fcntl(w->in_fd, F_GETPIPE_SZ);
    if (elapsed < 0.01 || capacity <= 0 || ioctl(w->in_fd, FIONREAD, &queued) != 0) return 0;
    /* The rate since the start says little once the waits themselves hold
     * the reader back (a reader slowed at its start, by its exec or a busy
     * CPU, would then stay below the mark only because it is kept waiting),
     * so the wait also follows what the last one showed. */
    if (since > 0 && queued == 0)
        w->drain_wait /= 2;
    else if (since > 0 && now - since >= w->drain_wait && queued > capacity / 2)
        w->drain_wait = w->drain_wait * 2 < LONGEST_DRAIN_WAIT ? w->drain_wait * 2 : LONGEST_DRAIN_WAIT;
    if (w->drain_wait < SHORTEST_DRAIN_WAIT) return 0;
    if ((double)(w->fed - (uint64_t)queued) / elapsed >= FAST_READER_BYTES_PER_SECOND) return 0;
    if (queued <= capacity / 2) return 0;
    w->drain_since = now;
    return w->drain_wait;
}
