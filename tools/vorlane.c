/* The `vorlane` command: plans a file from the shell and prints the plan, or
 * writes the bytes of one chunk to standard output.
 *
 * It is an ordinary host of the shared library and uses nothing but the
 * public header. Exit status: 0 on success, 1 when the library, the file or
 * standard output fails (or the chunk index is past the plan), 2 for a usage
 * error. Every failure is one line on standard error, and standard output
 * gets nothing unless the whole result is ready: a plan is formatted in
 * memory before the first write, and a chunk is written straight from the
 * library's mapping, which cannot fail half-way the way a read can. */
#define _POSIX_C_SOURCE 200809L

#include <vorlane.h>

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { EXIT_OK = 0, EXIT_FAILURE_RUN = 1, EXIT_USAGE = 2 };

/* Longest delimiter the command accepts; an argument this long is surely a
 * mistake, and a bound keeps the buffer on the stack. */
#define MAX_DELIMITER_BYTES 256

static const char kMainHelp[] =
    "Usage: vorlane plan FILE (--target-size SIZE | --fixed SIZE | --partitions N) [OPTIONS]\n"
    "       vorlane chunk FILE --index K (--target-size SIZE | --fixed SIZE | --partitions N) [OPTIONS]\n"
    "       vorlane --help | --version\n"
    "\n"
    "Cuts FILE into delimiter-aligned byte ranges.\n"
    "\n"
    "Commands:\n"
    "  plan    print the plan: one line per chunk (index, start, end, length)\n"
    "  chunk   write the bytes of chunk K to standard output\n"
    "\n"
    "Run 'vorlane plan --help' or 'vorlane chunk --help' for the options.\n"
    "Exit status: 0 success, 1 failure (file, library, output, or index past the plan),\n"
    "2 usage error.\n";

/* The options both commands share, printed under each command's own help. */
#define PLANNING_HELP                                                                      \
    "Planning (exactly one):\n"                                                            \
    "  --target-size SIZE  chunks that pass over SIZE bytes, then run to just after the\n" \
    "                      next delimiter (the last chunk ends at the end of the file)\n"  \
    "  --fixed SIZE        chunks of exactly SIZE bytes; the last holds the rest\n"        \
    "  --partitions N      N nearly equal partitions, each ending just after a delimiter\n" \
    "                      (fewer come back when a record is longer than a partition)\n"   \
    "\n"                                                                                   \
    "Options:\n"                                                                           \
    "  --delimiter D       record delimiter, default '\\n'; one byte or a pattern, with\n" \
    "                      the escapes \\n \\r \\t \\0 \\\\ \\xHH (e.g. '\\r\\n', '\\x1e')\n" \
    "  --source MODE       with --partitions: plan straight from the path, reading only\n" \
    "                      around each split point, through mmap, windowed or pread\n"     \
    "  --window SIZE       view size for --source windowed (default 1M, at least 64K)\n"

#define SIZE_HELP                                                                        \
    "SIZE is a byte count with an optional K, M, G or T suffix (powers of 1024).\n"

static const char kPlanHelp[] =
    "Usage: vorlane plan FILE (--target-size SIZE | --fixed SIZE | --partitions N) [OPTIONS]\n"
    "\n"
    "Plans FILE and prints one chunk per line: index, start, end (exclusive), length,\n"
    "separated by tabs; or, with --format json, one array of objects. An empty file\n"
    "has no chunks.\n"
    "\n" PLANNING_HELP
    "  --format FMT        tsv (default) or json\n"
    "  -h, --help          show this help\n"
    "\n" SIZE_HELP;

static const char kChunkHelp[] =
    "Usage: vorlane chunk FILE --index K (--target-size SIZE | --fixed SIZE | --partitions N)\n"
    "                     [OPTIONS]\n"
    "\n"
    "Plans FILE as 'vorlane plan' does and writes exactly the bytes of chunk K (counted\n"
    "from 0) to standard output, so that workers can share out a file:\n"
    "  seq 0 7 | xargs -P 8 -I{} sh -c 'vorlane chunk big.csv --partitions 8 --index {} | wc -l'\n"
    "\n"
    "  --index K           the chunk to write (required)\n"
    "\n" PLANNING_HELP
    "  -h, --help          show this help\n"
    "\n" SIZE_HELP;

/* ---- Failure reporting ---------------------------------------------------- */

static void complain(const char *fmt, ...) {
    char line[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    fprintf(stderr, "vorlane: %s\n", line);
}

/* The library's message for the call that just failed on this thread. */
static const char *library_message(void) {
    const char *text = vorlane_last_error();
    return text != NULL ? text : "unknown failure (the library left no message)";
}

/* ---- Output --------------------------------------------------------------- */

/* Writes all of `len` bytes, resuming after partial writes and signals.
 * Returns 0, or an errno value. */
static int write_all(int fd, const void *data, uint64_t len) {
    const char *p = data;
    while (len > 0) {
        /* Linux moves at most about 2 GiB per call; ask for no more. */
        size_t step = len > (UINT64_C(1) << 30) ? (size_t)1 << 30 : (size_t)len;
        ssize_t n = write(fd, p, step);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        len -= (uint64_t)n;
    }
    return 0;
}

/* Writes to standard output and reports a failure; a closed pipe is the
 * reader's choice and is not worth a message. Returns an exit status. */
static int emit(const void *data, uint64_t len) {
    int err = write_all(STDOUT_FILENO, data, len);
    if (err == 0) return EXIT_OK;
    if (err != EPIPE) complain("cannot write to standard output: %s", strerror(err));
    return EXIT_FAILURE_RUN;
}

/* A growing text buffer: a whole plan is formatted here before anything is
 * written. */
typedef struct {
    char *data;
    size_t len;
    size_t cap;
    int failed;
} Text;

static void text_append(Text *t, const char *fmt, ...) {
    if (t->failed) return;
    for (;;) {
        size_t room = t->cap - t->len;
        va_list args;
        va_start(args, fmt);
        int n = vsnprintf(t->data != NULL ? t->data + t->len : NULL, room, fmt, args);
        va_end(args);
        if (n < 0) {
            t->failed = 1;
            return;
        }
        if ((size_t)n < room) {
            t->len += (size_t)n;
            return;
        }
        size_t cap = t->cap == 0 ? 4096 : t->cap * 2;
        while (cap - t->len <= (size_t)n) cap *= 2;
        char *grown = realloc(t->data, cap);
        if (grown == NULL) {
            t->failed = 1;
            return;
        }
        t->data = grown;
        t->cap = cap;
    }
}

/* ---- Argument parsing ----------------------------------------------------- */

typedef enum { PLAN_NONE, PLAN_TARGET, PLAN_FIXED, PLAN_PARTITIONS } PlanKind;
typedef enum { FORMAT_TSV, FORMAT_JSON } Format;

typedef struct {
    int is_chunk; /* "chunk" rather than "plan" */
    const char *file;
    PlanKind kind;
    const char *kind_option; /* the option that chose `kind`, for messages */
    uint64_t amount;         /* SIZE or N of the planning option */
    uint8_t delimiter[MAX_DELIMITER_BYTES];
    size_t delimiter_len;
    int has_delimiter;
    int source_mode; /* -1: plan through a handle */
    int has_window;
    uint64_t window_bytes;
    int has_format;
    Format format;
    int has_index;
    uint64_t index;
} Request;

/* Parses a decimal count, with a K/M/G/T suffix when `with_suffix`.
 * Returns 0, -1 for anything that is not such a number, -2 on overflow. */
static int parse_u64(const char *text, int with_suffix, uint64_t *out) {
    const char *p = text;
    uint64_t value = 0;
    if (*p < '0' || *p > '9') return -1;
    int overflow = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = (unsigned)(*p - '0');
        if (value > (UINT64_MAX - digit) / 10) overflow = 1;
        else value = value * 10 + digit;
    }
    unsigned shift = 0;
    if (*p != '\0' && with_suffix) {
        switch (*p) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        case 'T': case 't': shift = 40; break;
        default: return -1;
        }
        ++p;
    }
    if (*p != '\0') return -1;
    if (overflow) return -2;
    if (shift != 0 && value > (UINT64_MAX >> shift)) return -2;
    *out = value << shift;
    return 0;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Decodes the --delimiter escapes. Returns 0 or an exit status after
 * complaining. */
static int parse_delimiter(const char *text, Request *req) {
    size_t n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (n == MAX_DELIMITER_BYTES) {
            complain("--delimiter: longer than %d bytes", MAX_DELIMITER_BYTES);
            return EXIT_USAGE;
        }
        uint8_t byte = (uint8_t)*p;
        if (*p == '\\') {
            ++p;
            switch (*p) {
            case 'n': byte = '\n'; break;
            case 'r': byte = '\r'; break;
            case 't': byte = '\t'; break;
            case '0': byte = 0; break;
            case '\\': byte = '\\'; break;
            case 'x': {
                int hi = hex_digit(p[1]);
                int lo = hi < 0 ? -1 : hex_digit(p[2]);
                if (lo < 0) {
                    complain("--delimiter: '\\x' needs two hex digits in '%s'", text);
                    return EXIT_USAGE;
                }
                byte = (uint8_t)(hi * 16 + lo);
                p += 2;
                break;
            }
            case '\0':
                complain("--delimiter: '%s' ends inside an escape", text);
                return EXIT_USAGE;
            default:
                complain("--delimiter: unknown escape '\\%c' (use \\n \\r \\t \\0 \\\\ \\xHH)", *p);
                return EXIT_USAGE;
            }
        }
        req->delimiter[n++] = byte;
    }
    if (n == 0) {
        complain("--delimiter: must not be empty");
        return EXIT_USAGE;
    }
    req->delimiter_len = n;
    return 0;
}

static int parse_number_option(const char *option, const char *value, int with_suffix,
                               uint64_t *out) {
    int rc = parse_u64(value, with_suffix, out);
    if (rc == -2) {
        complain("%s: '%s' is too large", option, value);
        return EXIT_USAGE;
    }
    if (rc != 0) {
        if (with_suffix)
            complain("%s: '%s' is not a size (digits with an optional K, M, G or T suffix)",
                     option, value);
        else
            complain("%s: '%s' is not a non-negative whole number", option, value);
        return EXIT_USAGE;
    }
    return 0;
}

static const char *const kValueOptions[] = {"--target-size", "--fixed",  "--partitions",
                                            "--delimiter",   "--source", "--window",
                                            "--format",      "--index"};
enum { OPTION_COUNT = sizeof kValueOptions / sizeof kValueOptions[0] };

/* Applies one option. Returns 0 or an exit status after complaining. */
static int apply_option(Request *req, const char *option, const char *value, int *seen) {
    int which = -1;
    for (int i = 0; i < OPTION_COUNT; ++i)
        if (strcmp(option, kValueOptions[i]) == 0) which = i;
    if (which < 0) {
        complain("%s: unknown option (try 'vorlane %s --help')", option,
                 req->is_chunk ? "chunk" : "plan");
        return EXIT_USAGE;
    }
    if (seen[which]) {
        complain("%s: given more than once", option);
        return EXIT_USAGE;
    }
    seen[which] = 1;

    if (strcmp(option, "--target-size") == 0 || strcmp(option, "--fixed") == 0 ||
        strcmp(option, "--partitions") == 0) {
        if (req->kind != PLAN_NONE) {
            complain("%s: cannot be combined with %s (give exactly one of --target-size, "
                     "--fixed, --partitions)", option, req->kind_option);
            return EXIT_USAGE;
        }
        req->kind = option[2] == 't' ? PLAN_TARGET : option[2] == 'f' ? PLAN_FIXED : PLAN_PARTITIONS;
        req->kind_option = option;
        return parse_number_option(option, value, req->kind != PLAN_PARTITIONS, &req->amount);
    }
    if (strcmp(option, "--delimiter") == 0) {
        req->has_delimiter = 1;
        return parse_delimiter(value, req);
    }
    if (strcmp(option, "--source") == 0) {
        static const char *const modes[] = {"mmap", "windowed", "pread"};
        for (int mode = 0; mode < 3; ++mode)
            if (strcmp(value, modes[mode]) == 0) req->source_mode = mode;
        if (req->source_mode < 0) {
            complain("--source: '%s' is not mmap, windowed or pread", value);
            return EXIT_USAGE;
        }
        return 0;
    }
    if (strcmp(option, "--window") == 0) {
        req->has_window = 1;
        return parse_number_option(option, value, 1, &req->window_bytes);
    }
    if (strcmp(option, "--format") == 0) {
        if (req->is_chunk) {
            complain("--format: only 'vorlane plan' prints a plan");
            return EXIT_USAGE;
        }
        req->has_format = 1;
        if (strcmp(value, "tsv") == 0) req->format = FORMAT_TSV;
        else if (strcmp(value, "json") == 0) req->format = FORMAT_JSON;
        else {
            complain("--format: '%s' is not tsv or json", value);
            return EXIT_USAGE;
        }
        return 0;
    }
    /* --index */
    if (!req->is_chunk) {
        complain("--index: only 'vorlane chunk' takes an index");
        return EXIT_USAGE;
    }
    req->has_index = 1;
    return parse_number_option(option, value, 0, &req->index);
}

/* Parses the arguments after the command name. Returns 0, or an exit status
 * (after printing help or complaining) when the command should stop. */
static int parse_request(int argc, char **argv, Request *req) {
    const char *help = req->is_chunk ? kChunkHelp : kPlanHelp;
    for (int i = 0; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            int rc = emit(help, strlen(help));
            return rc == EXIT_OK ? -1 : rc;
        }
    }

    int seen[OPTION_COUNT] = {0};
    int options_done = 0;
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        if (!options_done && strcmp(arg, "--") == 0) {
            options_done = 1;
            continue;
        }
        if (options_done || arg[0] != '-' || strcmp(arg, "-") == 0) {
            if (req->file != NULL) {
                complain("unexpected argument '%s' (FILE is already '%s')", arg, req->file);
                return EXIT_USAGE;
            }
            req->file = arg;
            continue;
        }
        /* --name=value or --name value */
        char option[32];
        const char *value = NULL;
        const char *eq = strchr(arg, '=');
        size_t name_len = eq != NULL ? (size_t)(eq - arg) : strlen(arg);
        if (arg[1] != '-' || name_len >= sizeof option) {
            complain("%s: unknown option (try 'vorlane %s --help')", arg,
                     req->is_chunk ? "chunk" : "plan");
            return EXIT_USAGE;
        }
        memcpy(option, arg, name_len);
        option[name_len] = '\0';
        if (eq != NULL) {
            value = eq + 1;
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            int known = 0;
            for (int k = 0; k < OPTION_COUNT; ++k) known |= strcmp(option, kValueOptions[k]) == 0;
            if (known) complain("%s: missing value", option);
            else complain("%s: unknown option (try 'vorlane %s --help')", option,
                          req->is_chunk ? "chunk" : "plan");
            return EXIT_USAGE;
        }
        int rc = apply_option(req, option, value, seen);
        if (rc != 0) return rc;
    }

    /* Checks that need the whole command line. */
    if (req->file == NULL) {
        complain("missing FILE (try 'vorlane %s --help')", req->is_chunk ? "chunk" : "plan");
        return EXIT_USAGE;
    }
    if (req->kind == PLAN_NONE) {
        complain("give exactly one of --target-size, --fixed, --partitions");
        return EXIT_USAGE;
    }
    if (req->is_chunk && !req->has_index) {
        complain("--index: missing; 'vorlane chunk' needs the chunk to write");
        return EXIT_USAGE;
    }
    if (req->kind == PLAN_FIXED && req->has_delimiter) {
        complain("--delimiter: --fixed chunks ignore delimiters");
        return EXIT_USAGE;
    }
    if (req->source_mode >= 0 && req->kind != PLAN_PARTITIONS) {
        complain("--source: only --partitions plans straight from the path");
        return EXIT_USAGE;
    }
    if (req->has_window && req->source_mode != 1) {
        complain("--window: only --source windowed reads through a window");
        return EXIT_USAGE;
    }
    return 0;
}

/* ---- Planning ------------------------------------------------------------- */

typedef struct {
    ByteRange *ranges;
    uint64_t count;
} Plan;

/* Opens FILE and learns where its mapping starts and how long it is: a
 * fixed plan with one chunk as large as possible is the whole file, and
 * costs nothing to make. Returns NULL after complaining. */
static MappedFile *open_whole(const char *file, const uint8_t **base, uint64_t *length) {
    MappedFile *handle = vorlane_open(file);
    if (handle == NULL) {
        complain("%s: %s", library_message(), file);
        return NULL;
    }
    *base = NULL;
    *length = 0;
    if (vorlane_scan_fixed(handle, UINT64_MAX) == 1) {
        ChunkView whole;
        if (vorlane_get_chunk(handle, 0, &whole) != 0) {
            complain("%s", library_message());
            vorlane_free(handle);
            return NULL;
        }
        *base = whole.data;
        *length = whole.len;
    } else if (vorlane_last_error() != NULL) {
        complain("%s", library_message());
        vorlane_free(handle);
        return NULL;
    }
    return handle;
}

/* Plans through an open handle. Returns 0 or an exit status. */
static int plan_with_handle(const Request *req, Plan *plan) {
    const uint8_t *base;
    uint64_t length;
    MappedFile *handle = open_whole(req->file, &base, &length);
    if (handle == NULL) return EXIT_FAILURE_RUN;

    const uint8_t *delim = req->delimiter;
    uint64_t delim_len = req->delimiter_len;
    uint64_t count = 0;
    switch (req->kind) {
    case PLAN_FIXED:
        count = vorlane_scan_fixed(handle, req->amount);
        break;
    case PLAN_TARGET:
        count = delim_len == 1 ? vorlane_scan_chunks_ex(handle, req->amount, delim[0])
                               : vorlane_scan_chunks_pattern(handle, req->amount, delim, delim_len);
        break;
    default:
        count = delim_len == 1
                    ? vorlane_partition_records(handle, req->amount, delim[0])
                    : vorlane_partition_records_pattern(handle, req->amount, delim, delim_len);
        break;
    }
    if (count == 0 && vorlane_last_error() != NULL) {
        complain("%s", library_message());
        vorlane_free(handle);
        return EXIT_FAILURE_RUN;
    }

    if (count > 0) {
        plan->ranges = count <= SIZE_MAX / sizeof(ByteRange) ? malloc(count * sizeof(ByteRange)) : NULL;
        if (plan->ranges == NULL) {
            complain("out of memory for a plan of %" PRIu64 " chunks", count);
            vorlane_free(handle);
            return EXIT_FAILURE_RUN;
        }
    }
    for (uint64_t i = 0; i < count; ++i) {
        ChunkView view;
        if (vorlane_get_chunk(handle, i, &view) != 0) {
            complain("%s", library_message());
            vorlane_free(handle);
            return EXIT_FAILURE_RUN;
        }
        plan->ranges[i].start = (uint64_t)(view.data - base);
        plan->ranges[i].end = plan->ranges[i].start + view.len;
    }
    plan->count = count;
    vorlane_free(handle);
    return 0;
}

/* Plans from the path with the two-call protocol: learn the count, then
 * fetch that many ranges. Returns 0 or an exit status. */
static int plan_from_path(const Request *req, Plan *plan) {
    const uint64_t window = req->has_window ? req->window_bytes : UINT64_C(1) << 20;
    uint64_t needed = 0;
    ByteRange *ranges = NULL;
    uint64_t capacity = 0;
    /* The file may grow between the two calls; a few rounds settle it. */
    for (int round = 0; round < 4; ++round) {
        int32_t rc = vorlane_plan_partition_ranges(req->file, req->amount, req->delimiter,
                                                   req->delimiter_len, req->source_mode, window,
                                                   ranges, capacity, &needed);
        if (rc == 0) {
            plan->ranges = ranges;
            plan->count = needed;
            return 0;
        }
        if (rc != -2) {
            complain("%s: %s", library_message(), req->file);
            free(ranges);
            return EXIT_FAILURE_RUN;
        }
        ByteRange *grown = needed <= SIZE_MAX / sizeof(ByteRange)
                               ? realloc(ranges, (size_t)needed * sizeof(ByteRange))
                               : NULL;
        if (grown == NULL) {
            complain("out of memory for a plan of %" PRIu64 " partitions", needed);
            free(ranges);
            return EXIT_FAILURE_RUN;
        }
        ranges = grown;
        capacity = needed;
    }
    complain("%s: the file kept changing while it was planned", req->file);
    free(ranges);
    return EXIT_FAILURE_RUN;
}

/* ---- Commands ------------------------------------------------------------- */

static int print_plan(const Request *req, const Plan *plan) {
    Text out = {NULL, 0, 0, 0};
    if (req->format == FORMAT_JSON) {
        text_append(&out, plan->count == 0 ? "[]\n" : "[\n");
        for (uint64_t i = 0; i < plan->count; ++i) {
            const ByteRange *r = &plan->ranges[i];
            text_append(&out,
                        "  {\"index\": %" PRIu64 ", \"start\": %" PRIu64 ", \"end\": %" PRIu64
                        ", \"length\": %" PRIu64 "}%s\n",
                        i, r->start, r->end, r->end - r->start, i + 1 < plan->count ? "," : "");
        }
        if (plan->count > 0) text_append(&out, "]\n");
    } else {
        for (uint64_t i = 0; i < plan->count; ++i) {
            const ByteRange *r = &plan->ranges[i];
            text_append(&out, "%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\n", i, r->start,
                        r->end, r->end - r->start);
        }
    }
    int rc;
    if (out.failed) {
        complain("out of memory while formatting the plan");
        rc = EXIT_FAILURE_RUN;
    } else {
        rc = emit(out.data, out.len);
    }
    free(out.data);
    return rc;
}

static int write_chunk(const Request *req, const Plan *plan) {
    if (req->index >= plan->count) {
        complain("--index %" PRIu64 " is past the plan of %s: it has %" PRIu64 " chunk%s",
                 req->index, req->file, plan->count, plan->count == 1 ? "" : "s");
        return EXIT_FAILURE_RUN;
    }
    const ByteRange range = plan->ranges[req->index];
    /* The bytes come from the library's own mapping of the file. */
    const uint8_t *base;
    uint64_t length;
    MappedFile *handle = open_whole(req->file, &base, &length);
    if (handle == NULL) return EXIT_FAILURE_RUN;
    int rc;
    if (range.end > length) {
        complain("%s: the file shrank after it was planned", req->file);
        rc = EXIT_FAILURE_RUN;
    } else {
        rc = emit(base + range.start, range.end - range.start);
    }
    vorlane_free(handle);
    return rc;
}

static int run_command(int argc, char **argv, int is_chunk) {
    Request req;
    memset(&req, 0, sizeof req);
    req.is_chunk = is_chunk;
    req.source_mode = -1;
    req.delimiter[0] = '\n';
    req.delimiter_len = 1;
    req.format = FORMAT_TSV;

    int rc = parse_request(argc, argv, &req);
    if (rc == -1) return EXIT_OK; /* help was printed */
    if (rc != 0) return rc;

    Plan plan = {NULL, 0};
    rc = req.source_mode >= 0 ? plan_from_path(&req, &plan) : plan_with_handle(&req, &plan);
    if (rc == 0) rc = is_chunk ? write_chunk(&req, &plan) : print_plan(&req, &plan);
    free(plan.ranges);
    return rc;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        complain("missing command (try 'vorlane --help')");
        return EXIT_USAGE;
    }
    const char *command = argv[1];
    if (strcmp(command, "plan") == 0) return run_command(argc - 2, argv + 2, 0);
    if (strcmp(command, "chunk") == 0) return run_command(argc - 2, argv + 2, 1);
    if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0)
        return emit(kMainHelp, strlen(kMainHelp));
    if (strcmp(command, "--version") == 0) {
        const uint32_t abi = vorlane_abi_version();
        char line[64];
        int n = snprintf(line, sizeof line, "vorlane %u.%u.%u (abi 0x%" PRIx32 ")\n",
                         (unsigned)(abi >> 16), (unsigned)((abi >> 8) & 0xFF),
                         (unsigned)(abi & 0xFF), abi);
        return emit(line, (uint64_t)n);
    }
    if (command[0] == '-') complain("%s: unknown option (try 'vorlane --help')", command);
    else complain("unknown command '%s' (try 'vorlane --help')", command);
    return EXIT_USAGE;
}
