/* `vorlane plan` and `vorlane chunk`: print a plan row by row as the
 * library hands it out, or write the bytes of one chunk or byte range. */
#define _GNU_SOURCE

#include "cli_input.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Smallest view the windowed source takes. */
#define MIN_WINDOW_BYTES (UINT64_C(64) * 1024)

typedef struct {
    CommandBit command;
    Planning planning;
    int source_mode; /* -1: plan through a handle */
    const char *source_typed;
    int has_window;
    uint64_t window_bytes;
    const char *window_typed;
    int json;
    int has_index;
    uint64_t index;
    int has_range;
    ByteRange range;
    int header;
    uint64_t header_records;
} PlanArgs;

/* START:END, two decimal offsets. */
static int parse_range(const char *typed, const char *text, ByteRange *out) {
    const char *colon = strchr(text, ':');
    if (colon == NULL) {
        complain("%s: '%s' is not START:END", typed, text);
        return EXIT_USAGE;
    }
    /* START is read whole, however many leading zeros it has: a number cut
     * to fit a buffer would be another number. */
    char *start = strndup(text, (size_t)(colon - text));
    if (start == NULL) {
        complain("%s: out of memory", typed);
        return EXIT_FAILURE_RUN;
    }
    int rc = parse_count(typed, start, &out->start);
    free(start);
    if (rc == 0) rc = parse_count(typed, colon + 1, &out->end);
    if (rc != 0) return rc;
    if (out->end < out->start) {
        complain("%s: END %" PRIu64 " is before START %" PRIu64, typed, out->end, out->start);
        return EXIT_USAGE;
    }
    return 0;
}

static int apply_option(void *context, OptionId id, const char *typed, const char *value) {
    PlanArgs *a = context;
    if (planning_takes(id)) return planning_apply(&a->planning, id, typed, value);
    switch (id) {
    case OPT_SOURCE: {
        static const char *const modes[] = {"mmap", "windowed", "pread"};
        for (int mode = 0; mode < 3; ++mode)
            if (strcmp(value, modes[mode]) == 0) a->source_mode = mode;
        if (a->source_mode < 0) {
            complain("%s: '%s' is not mmap, windowed or pread", typed, value);
            return EXIT_USAGE;
        }
        a->source_typed = typed;
        return 0;
    }
    case OPT_WINDOW: {
        a->has_window = 1;
        a->window_typed = typed;
        int rc = parse_size(typed, value, &a->window_bytes);
        if (rc == 0 && a->window_bytes < MIN_WINDOW_BYTES) {
            complain("%s: '%s' is below the smallest window, 64K", typed, value);
            return EXIT_USAGE;
        }
        return rc;
    }
    case OPT_FORMAT:
        if (strcmp(value, "tsv") == 0) a->json = 0;
        else if (strcmp(value, "json") == 0) a->json = 1;
        else {
            complain("%s: '%s' is not tsv or json", typed, value);
            return EXIT_USAGE;
        }
        return 0;
    case OPT_INDEX:
        a->has_index = 1;
        return parse_count(typed, value, &a->index);
    case OPT_RANGE:
        a->has_range = 1;
        return parse_range(typed, value, &a->range);
    case OPT_HEADER: a->header = 1; return 0;
    case OPT_HEADER_LINES: {
        int rc = parse_count(typed, value, &a->header_records);
        if (rc == 0 && a->header_records == 0) {
            complain("%s: must be at least 1", typed);
            rc = EXIT_USAGE;
        }
        a->header = 1;
        return rc;
    }
    default:
        return EXIT_USAGE; /* the table gives plan and chunk no other option */
    }
}

/* Parses the command line; the checks that need all of it come after the
 * options. Returns 0, -1 (help or version was printed) or an exit status. */
static int parse_args(int argc, char **argv, PlanArgs *a, const char **file) {
    const char *name = a->command == CMD_CHUNK ? "chunk" : "plan";
    int first = 0;
    int rc = parse_options(argc, argv, a->command, 0, apply_option, a, &first);
    if (rc != 0) return rc;
    if (first >= argc) {
        complain("missing FILE (try 'vorlane help %s')", name);
        return EXIT_USAGE;
    }
    if (first + 1 < argc) {
        complain("unexpected argument '%s' (FILE is already '%s')", argv[first + 1], argv[first]);
        return EXIT_USAGE;
    }
    *file = argv[first];

    const Planning *p = &a->planning;
    if (a->header_records == 0) a->header_records = 1;
    if (a->has_range) {
        /* With --header, the delimiter or CSV rule says where the header
         * ends; without it, a range needs no rule at all. */
        const char *csv = a->header ? NULL : planning_csv_typed(p);
        const char *delimiter = a->header ? NULL : p->delimiter_typed;
        if (p->kind != OPT_END || a->has_index || delimiter || a->source_mode >= 0 ||
            csv != NULL) {
            const char *other = p->kind != OPT_END     ? p->typed
                                : a->has_index         ? "--index"
                                : delimiter            ? delimiter
                                : csv != NULL          ? csv
                                                       : a->source_typed;
            complain("--range cannot be combined with %s (a range needs no planning)", other);
            return EXIT_USAGE;
        }
        return a->header ? planning_check(p) : 0;
    }
    int checked = planning_check(p);
    if (checked != 0) return checked;
    if (p->kind == OPT_END) {
        complain("give one of -n (--partitions), --target-size, --fixed%s",
                 a->command == CMD_CHUNK ? ", or --range" : "");
        return EXIT_USAGE;
    }
    if (a->command == CMD_CHUNK && !a->has_index) {
        complain("--index: missing; 'vorlane chunk' needs the chunk to write (or --range)");
        return EXIT_USAGE;
    }
    if (p->kind == OPT_PARTITIONS && a->has_index && a->index >= p->amount) {
        complain("--index %" PRIu64 " is past %s %" PRIu64 " (chunks are counted from 0)",
                 a->index, p->typed, p->amount);
        return EXIT_USAGE;
    }
    if (p->kind == OPT_FIXED && p->delimiter_typed != NULL) {
        complain("%s: %s chunks ignore delimiters", p->delimiter_typed, p->typed);
        return EXIT_USAGE;
    }
    if (a->source_mode >= 0 && p->kind != OPT_PARTITIONS) {
        complain("%s: only -n (--partitions) plans straight from the path", a->source_typed);
        return EXIT_USAGE;
    }
    if (a->has_window && a->source_mode != 1) {
        complain("%s: only --source windowed reads through a window", a->window_typed);
        return EXIT_USAGE;
    }
    return 0;
}

/* A plan from the path-based planner: the library writes the ranges into
 * an array of ours. */
typedef struct {
    ByteRange *ranges;
    uint64_t count;
} PathPlan;

static int32_t call_path_planner(const PlanArgs *a, const Input *in, ByteRange *ranges,
                                 uint64_t capacity, uint64_t *needed) {
    const Planning *p = &a->planning;
    const uint64_t window = a->has_window ? a->window_bytes : UINT64_C(1) << 20;
    if (p->csv_typed != NULL && p->csv_parity)
        return vorlane_plan_csv_ranges(input_library_path(in), p->amount, p->quote,
                                       a->source_mode, window, ranges, capacity, needed);
    if (p->csv_typed != NULL)
        return vorlane_plan_csv_dialect_ranges(input_library_path(in), p->amount, &p->dialect,
                                               a->source_mode, window, ranges, capacity, needed);
    return vorlane_plan_partition_ranges(input_library_path(in), p->amount, p->delimiter,
                                         p->delimiter_len, a->source_mode, window, ranges,
                                         capacity, needed);
}

static ByteRange *grow_ranges(ByteRange *ranges, uint64_t count) {
    if (count == 0 || count > SIZE_MAX / sizeof(ByteRange)) return NULL;
    return realloc(ranges, (size_t)count * sizeof(ByteRange));
}

static int plan_from_path(const PlanArgs *a, const Input *in, PathPlan *plan) {
    /* No plan has more ranges than the partitions asked for or the bytes in
     * the file, so an array of that many holds the plan and the planner
     * runs once: a CSV plan reads the file up to its last boundary, and a
     * call that only counted would read it all a second time. The array's
     * untouched tail costs address space, not memory. Where even that is
     * refused, a first call with no array learns the count. */
    uint64_t capacity = a->planning.amount < in->length ? a->planning.amount : in->length;
    ByteRange *ranges = grow_ranges(NULL, capacity);
    if (ranges == NULL) capacity = 0;
    uint64_t needed = 0;
    /* Only a file that grew since it was opened asks for more (-2, with the
     * count it needs); a few rounds settle one that keeps growing. */
    for (int round = 0; round < 4; ++round) {
        int32_t rc = call_path_planner(a, in, ranges, capacity, &needed);
        if (rc == 0) {
            plan->ranges = ranges;
            plan->count = needed;
            return 0;
        }
        if (rc != -2) {
            complain("%s", input_message(in));
            free(ranges);
            return EXIT_FAILURE_RUN;
        }
        ByteRange *grown = grow_ranges(ranges, needed);
        if (grown == NULL) {
            complain("out of memory for a plan of %" PRIu64 " partitions", needed);
            free(ranges);
            return EXIT_FAILURE_RUN;
        }
        ranges = grown;
        capacity = needed;
    }
    complain("%s: the file kept changing while it was planned", in->name);
    free(ranges);
    return EXIT_FAILURE_RUN;
}

/* The plan of the command line: on the handle (count only; rows are
 * fetched one by one) or from the path (all rows in `path_plan`). */
static int make_plan(const PlanArgs *a, Input *in, PathPlan *path_plan, uint64_t *count) {
    if (a->source_mode >= 0) {
        int rc = input_detect(in);
        if (rc != 0) return rc;
        if (in->format != VORLANE_FORMAT_PLAIN) {
            complain("%s: %s is compressed: it is planned in its output, without --source",
                     a->source_typed, in->name);
            return EXIT_USAGE;
        }
        rc = plan_from_path(a, in, path_plan);
        *count = path_plan->count;
        return rc;
    }
    int rc = input_map(in);
    if (rc != 0) return rc;
    *count = input_plan(in, &a->planning);
    return *count == UINT64_MAX ? EXIT_FAILURE_RUN : 0;
}

static int row_range(const Input *in, const PathPlan *path_plan, uint64_t i, ByteRange *out) {
    if (path_plan->ranges != NULL) {
        *out = path_plan->ranges[i];
        return 0;
    }
    return input_chunk(in, i, out);
}

/* Rows go out as they are fetched, so memory stays at one output block
 * for any number of rows, and a reader that wants only the first rows gets
 * them at once. */
static int print_rows(const PlanArgs *a, const Input *in, const PathPlan *path_plan,
                      uint64_t count) {
    RowWriter out;
    out.len = 0;
    out.error = 0;
    if (a->json) rows_printf(&out, count == 0 ? "[]\n" : "[\n");
    for (uint64_t i = 0; i < count && out.error == 0; ++i) {
        ByteRange r;
        if (row_range(in, path_plan, i, &r) != 0) {
            rows_finish(&out);
            return EXIT_FAILURE_RUN;
        }
        if (a->json)
            rows_printf(&out,
                        "  {\"index\": %" PRIu64 ", \"start\": %" PRIu64 ", \"end\": %" PRIu64
                        ", \"length\": %" PRIu64 "}%s\n",
                        i, r.start, r.end, r.end - r.start, i + 1 < count ? "," : "");
        else
            rows_printf(&out, "%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\n", i, r.start,
                        r.end, r.end - r.start);
    }
    if (a->json && count > 0) rows_printf(&out, "]\n");
    return rows_finish(&out);
}

/* Bytes [start, end) of a compressed input's output, after the header with
 * --header: decoded from the unit or checkpoint of the plan's row with those
 * bounds, or from the start of the file for any other range (--range). */
static int write_compressed(const PlanArgs *a, Input *in, uint64_t start, uint64_t end) {
    if (a->header && start > 0) {
        int rc = input_compressed_header(in, &a->planning, a->header_records, start);
        if (rc != 0) return rc;
    }
    CompressedRange part = {start, end, 0, start};
    for (uint64_t i = 0; i < in->part_count; ++i)
        if (in->parts[i].start == start && in->parts[i].end == end) part = in->parts[i];
    int err = input_write_compressed(in, &part, STDOUT_FILENO);
    if (err == 0) return EXIT_OK;
    if (err > 0 && err != EPIPE) complain("cannot write to standard output: %s", strerror(err));
    return EXIT_FAILURE_RUN;
}

/* Writes bytes [start, end) of the input to standard output, after the
 * header with --header: the bytes of the header records that come before
 * `start` (a range that starts inside them holds the rest itself). */
static int write_range(const PlanArgs *a, Input *in, uint64_t start, uint64_t end) {
    if (in->format != VORLANE_FORMAT_PLAIN) return write_compressed(a, in, start, end);
    int err = 0;
    if (a->header && start > 0) {
        int rc = in->handle == NULL ? input_map(in) : 0;
        if (rc != 0) return rc;
        uint64_t header = header_end(in->base, in->length, &a->planning, a->header_records);
        err = copy_range(in->fd, 0, header < start ? header : start, STDOUT_FILENO);
    }
    if (err == 0) err = copy_range(in->fd, start, end, STDOUT_FILENO);
    if (err == 0) return EXIT_OK;
    if (err == -1) complain("%s: the file shrank after it was planned", in->name);
    else if (err != EPIPE) complain("cannot write to standard output: %s", strerror(err));
    return EXIT_FAILURE_RUN;
}

static int run_planner(int argc, char **argv, CommandBit command) {
    PlanArgs a;
    memset(&a, 0, sizeof a);
    a.command = command;
    a.source_mode = -1;
    planning_init(&a.planning);
    const char *file = NULL;
    int rc = parse_args(argc, argv, &a, &file);
    if (rc == -1) return EXIT_OK;
    if (rc != 0) return rc;

    Input in;
    rc = input_open(&in, file);
    if (rc != 0) return rc;

    if (a.has_range) {
        rc = input_detect_range(&in);
        if (rc != 0) {
        } else if (in.format == VORLANE_FORMAT_PLAIN && a.range.end > in.length) {
            complain("--range: END %" PRIu64 " is past the end of %s (%" PRIu64 " bytes)",
                     a.range.end, file, in.length);
            rc = EXIT_FAILURE_RUN;
        } else if (in.needs_index && (rc = input_load_index(&in, &a.planning, 0)) != 0) {
            /* The bytes read are checked against the CRC-32 of the index's
             * next checkpoint; without it, against the member's trailer,
             * which in a one-member file means decoding all of it. */
        } else {
            rc = write_range(&a, &in, a.range.start, a.range.end);
        }
        input_close(&in);
        return rc;
    }

    PathPlan path_plan = {NULL, 0};
    uint64_t count = 0;
    rc = make_plan(&a, &in, &path_plan, &count);
    if (rc == 0 && command == CMD_PLAN) {
        rc = print_rows(&a, &in, &path_plan, count);
    } else if (rc == 0 && a.index >= count) {
        /* With -n N, a partition K < N that the plan did not need (fewer
         * records than partitions) is empty: nothing to write. */
        if (a.planning.kind != OPT_PARTITIONS) {
            complain("--index %" PRIu64 " is past the plan of %s: it has %" PRIu64 " chunk%s",
                     a.index, file, count, count == 1 ? "" : "s");
            rc = EXIT_FAILURE_RUN;
        }
    } else if (rc == 0) {
        ByteRange r;
        rc = row_range(&in, &path_plan, a.index, &r);
        if (rc == 0) rc = write_range(&a, &in, r.start, r.end);
    }
    free(path_plan.ranges);
    input_close(&in);
    return rc;
}

int command_plan(int argc, char **argv) { return run_planner(argc, argv, CMD_PLAN); }

int command_chunk(int argc, char **argv) { return run_planner(argc, argv, CMD_CHUNK); }
