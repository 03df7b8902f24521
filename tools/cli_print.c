/* Printing the workers' output: each whole once its worker ends, in the
 * order of the partitions with -k, each line tagged with --tag, and never
 * through a progress line on the same terminal. */
#define _GNU_SOURCE

#include "cli_run.h"

#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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
void reader_gone(Run *r) {
    if (!r->stdout_gone) {
        r->stdout_gone = 1;
        stop_feeding(r);
        signal_workers(r, SIGTERM);
    }
}

void print_output(Run *r, int fd, uint64_t index) {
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
void print_in_order(Run *r) {
    while (r->next_emit < r->next_start) {
        int *slot = &r->pending[r->next_emit % r->lookahead];
        if (*slot < 0) return;
        print_output(r, *slot, r->next_emit);
        *slot = -1;
        ++r->next_emit;
    }
}
