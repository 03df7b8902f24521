/* The pieces of `vorlane run` that live in files of their own. */
#ifndef VORLANE_CLI_RUN_H
#define VORLANE_CLI_RUN_H

#include "cli.h"

/* ---- Worker output (cli_spill.c) ----------------------------------------- */

/* An unlinked temporary file in $TMPDIR (default /tmp), open for reading
 * and writing, close-on-exec. Returns the descriptor, or -1 with errno. */
int spill_open(void);

/* Copies the whole of a spill file to `out_fd`. Returns 0 or an errno. */
int spill_emit(int fd, int out_fd);

/* The same, with `tag` (NUL-terminated) before every line; a last line
 * without a line end gets one. Returns 0 or an errno. */
int spill_emit_tagged(int fd, int out_fd, const char *tag);

/* The folder spill files go to, for messages. */
const char *spill_where(void);

/* ---- The progress line (cli_progress.c) ---------------------------------- */

typedef struct {
    int active; /* asked for, and standard error is a terminal */
    int shared; /* standard output goes to that terminal too */
    int shown;  /* a line is on the screen now */
    uint64_t partitions;
    uint64_t bytes;
    double started;
    double last_draw;
} Progress;

void progress_start(Progress *p, int wanted, uint64_t partitions, uint64_t bytes);
/* Redraws at most five times a second, and always when `final`. */
void progress_draw(Progress *p, uint64_t done, uint64_t bytes_done, int final);
/* Takes the line off the screen before output goes to the same terminal;
 * the next draw puts it back. */
void progress_clear(Progress *p);

#endif /* VORLANE_CLI_RUN_H */
