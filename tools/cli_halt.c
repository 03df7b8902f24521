/* --halt: stop starting partitions after N failures (or successes), and
 * with `now` stop the running ones too. */
#define _GNU_SOURCE

#include "cli_run.h"

#include <string.h>

/* never, or WHEN,fail=N or WHEN,success=N with WHEN now or soon, as GNU
 * parallel spells them (counts only). */
int parse_halt(RunArgs *a, const char *typed, const char *value) {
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

/* --halt: counted as partitions end; workers ended by a halt `now` are
 * neither failures nor successes (the scheduler does not count them). */
int halt_reached(const RunArgs *a, uint64_t failed, uint64_t succeeded) {
    if (a->halt_after == 0) return 0;
    return (a->halt_on_success ? succeeded : failed) >= a->halt_after;
}
