/* The command line of `vorlane run`: the options, FILE, and COMMAND after
 * '--', checked as a whole before anything is opened. */
#define _GNU_SOURCE

#include "cli_run.h"

#include <string.h>

static int apply_option(void *context, OptionId id, const char *typed, const char *value) {
    RunArgs *a = context;
    if (planning_takes(id)) return planning_apply(&a->planning, id, typed, value);
    switch (id) {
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
    case OPT_BLOCK: {
        a->block_typed = typed;
        int rc = parse_size(typed, value, &a->block_bytes);
        if (rc == 0 && a->block_bytes == 0) {
            complain("%s: must be at least 1", typed);
            rc = EXIT_USAGE;
        }
        return rc;
    }
    case OPT_ROUND_ROBIN: a->round_robin = 1; return 0;
    default: return EXIT_USAGE; /* the table gives run no other option */
    }
}

/* A worker per block costs a fork and an exec, about 6 ms of CPU on a
 * loaded 2-CPU machine: blocks must be large for that to vanish beside
 * the bytes. `cat 1 GiB | vorlane run -j2 - -- wc -l` took 3.68 s with
 * 8 MiB blocks, 3.18 s with 16 MiB and 3.00 s with 32 MiB (medians of 3,
 * bench/README.md); GNU parallel's users pass --block 32M for the same
 * reason. Memory is then (JOBS + 2) x 32 MiB. */
#define DEFAULT_BLOCK_BYTES (UINT64_C(32) << 20)

/* A stream is read once, front to back: it has no size to divide by -n,
 * and no ranges for workers to read themselves. */
static int check_stream_args(RunArgs *a) {
    if (a->planning.kind != OPT_END) {
        complain("%s: standard input is read as a stream, cut into blocks of --block SIZE",
                 a->planning.typed);
        return EXIT_USAGE;
    }
    if (a->no_stdin) {
        complain("--no-stdin cannot be combined with FILE '-' (workers cannot read a stream's "
                 "ranges themselves)");
        return EXIT_USAGE;
    }
    if (a->block_bytes == 0) a->block_bytes = DEFAULT_BLOCK_BYTES;
    return 0;
}

int parse_run_args(int argc, char **argv, RunArgs *a) {
    /* COMMAND follows '--' (or FILE): its own options are never ours. */
    int dashes = 0;
    for (int i = 1; i < argc && dashes == 0; ++i)
        if (strcmp(argv[i], "--") == 0) dashes = i;
    int first = 0;
    int rc = parse_options(dashes > 0 ? dashes : argc, argv, CMD_RUN, dashes == 0, apply_option, a,
                           &first);
    if (rc != 0) return rc;
    int operands_end = dashes > 0 ? dashes : argc;
    if (first >= operands_end && dashes == 0) {
        complain("missing FILE (vorlane run [OPTIONS] FILE -- COMMAND [ARG...])");
        return EXIT_USAGE;
    }
    /* No FILE before '--' reads standard input, as FILE '-' does. */
    a->file = first < operands_end ? argv[first] : "-";
    a->stream = strcmp(a->file, "-") == 0;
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
    if (a->stream) return check_stream_args(a);
    if (a->block_typed != NULL || a->round_robin) {
        complain("%s is for standard input (FILE '-'); a file is planned with -n or --target-size",
                 a->block_typed != NULL ? a->block_typed : "--round-robin");
        return EXIT_USAGE;
    }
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
