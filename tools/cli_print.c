/* Printing a worker's output whole once it ends (when, and in which order,
 * is the scheduler's), each line tagged with --tag, and never through a
 * progress line on the same terminal. */
#define _GNU_SOURCE

#include "cli_run_parts.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* An output that ends inside a line would be overwritten by the next draw
 * of the progress line on the same terminal: the line is ended on the
 * screen (standard error), the output itself stays as the worker wrote it. */
static void end_output_line(const Progress *progress, int fd) {
    if (!progress->active || !progress->shared) return;
    struct stat st;
    char last = '\n';
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n')
        write_all(STDERR_FILENO, "\n", 1);
}

int print_output(int tag, Progress *progress, int fd, uint64_t index) {
    progress_clear(progress);
    int err;
    if (tag) {
        char text[32];
        snprintf(text, sizeof text, "%" PRIu64 "\t", index);
        err = spill_emit_tagged(fd, STDOUT_FILENO, text);
    } else {
        err = spill_emit(fd, STDOUT_FILENO);
    }
    if (err == 0) end_output_line(progress, fd);
    else if (err != EPIPE) complain("cannot write to standard output: %s", strerror(err));
    return err;
}
