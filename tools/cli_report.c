/* What a run tells the user on standard error: each failed partition as it
 * ends, and a summary of what the exit status counts. */
#define _GNU_SOURCE

#include "cli_run_parts.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

/* Names a failed partition as it ends, so that the exit status (a count)
 * is never the only trace of it. (Workers we ended ourselves while
 * stopping are not failures worth a line each: the scheduler does not ask
 * then.) */
void report_failure(const char *unit, const Worker *w, int status) {
    char how[64];
    if (WIFSIGNALED(status)) {
        const char *name = sigabbrev_np(WTERMSIG(status));
        snprintf(how, sizeof how, "was killed by signal %d (SIG%s)", WTERMSIG(status),
                 name != NULL ? name : "?");
    } else {
        snprintf(how, sizeof how, "exited with status %d", WEXITSTATUS(status));
    }
    complain("%s %" PRIu64 " (bytes %" PRIu64 "-%" PRIu64 ") %s", unit, w->index, w->first,
             w->last, how);
}

/* As GNU parallel says it ("Output is incomplete"), with the partition and
 * the folder to free or change. */
void report_output_lost(const char *unit, const Worker *w, int err) {
    const char *tmpdir = getenv("TMPDIR");
    const int set = tmpdir != NULL && tmpdir[0] != '\0';
    complain("%s %" PRIu64 " (bytes %" PRIu64 "-%" PRIu64 "): output is incomplete: its "
             "temporary file in %s%s%s could not be written whole (%s); free space there or "
             "set $TMPDIR to another folder",
             unit, w->index, w->first, w->last, set ? "$TMPDIR (" : "", spill_where(),
             set ? ")" : " ($TMPDIR is not set)", strerror(err));
}

/* The exit status is GNU parallel's (the count of failures, at most 101):
 * one line says what it counts. When we failed ourselves (our output could
 * not be written, say) the status counts nothing, and the workers we then
 * stopped did not fail: the line would only mislead. */
void report_summary(const RunArgs *a, const Tally *t, const char *unit) {
    if (t->stop_signal != 0 || t->stdout_gone || t->own_failure || t->input_failed) return;
    if (t->halted)
        complain("--halt: stopped after %" PRIu64 " %s%s %s; %" PRIu64 " of %" PRIu64
                 " %ss ran to their end",
                 a->halt_after, unit, a->halt_after == 1 ? "" : "s",
                 a->halt_on_success ? "succeeded" : "failed", t->failed + t->succeeded,
                 t->count, unit);
    if (t->failed == 0) return;
    complain("%" PRIu64 " of %" PRIu64 " %ss failed%s", t->failed, t->count, unit,
             t->failed > MAX_FAILED_STATUS ? " (the exit status counts at most 101)" : "");
}
