/* The option table of every command, the getopt_long loop over it, the help
 * that is printed from it, and the parsers of option values. */
#define _GNU_SOURCE

#include "cli.h"

#include <getopt.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#define ALL_COMMANDS (CMD_PLAN | CMD_CHUNK | CMD_RUN)
#define PLANNERS (CMD_PLAN | CMD_CHUNK)

/* Short letters follow GNU tools where the meaning is the same: -n as in
 * `split -n`, -b as `split -b`, -t as `split -t`, -j and -k as in GNU
 * parallel. */
static const OptionEntry kOptions[] = {
    {OPT_PARTITIONS, "partitions", 'n', "N", ALL_COMMANDS,
     "N nearly equal partitions, each ending just after\n"
     "a delimiter (fewer when a record is longer than a\n"
     "partition)\n"},
    {OPT_TARGET_SIZE, "target-size", 0, "SIZE", ALL_COMMANDS,
     "chunks that pass over SIZE bytes, then run to just\n"
     "after the next delimiter\n"},
    {OPT_FIXED, "fixed", 'b', "SIZE", PLANNERS,
     "chunks of exactly SIZE bytes; the last holds the\n"
     "rest\n"},
    {OPT_DELIMITER, "delimiter", 't', "D", ALL_COMMANDS,
     "record delimiter (default '\\n'): a byte or a\n"
     "pattern, with the escapes \\n \\r \\t \\\\ \\xHH and\n"
     "octal \\NNN (\\0 is NUL), e.g. '\\r\\n'\n"},
    {OPT_CSV, "csv", 0, NULL, ALL_COMMANDS,
     "CSV records as a CSV reader ends them: cut only\n"
     "where Python's csv and pandas end a record, for\n"
     "any file they read (run: implies --header)\n"},
    {OPT_CSV_RFC4180, "csv-rfc4180", 0, NULL, ALL_COMMANDS,
     "CSV records by quote parity, the rule before\n"
     "1.2.0: cut at line feeds after an even number of\n"
     "quotes (run: implies --header)\n"},
    {OPT_SEP, "sep", 0, "C", ALL_COMMANDS, "with --csv: field delimiter (default ',')\n"},
    {OPT_QUOTE, "quote", 0, "C", ALL_COMMANDS,
     "with either CSV rule: the quote byte (default\n"
     "'\"')\n"},
    {OPT_ESCAPE, "escape", 0, "C", ALL_COMMANDS,
     "with --csv: the byte that makes the next byte\n"
     "literal, e.g. '\\\\' (default: none)\n"},
    {OPT_COMMENT, "comment", 0, "C", ALL_COMMANDS,
     "with --csv: from C outside quotes to the line end\n"
     "is a comment, e.g. '#' (default: none)\n"},
    {OPT_LINE_END, "line-end", 0, "C", ALL_COMMANDS,
     "with --csv: records end at C alone (default: at\n"
     "LF, CRLF and a lone CR)\n"},
    {OPT_NO_DOUBLEQUOTE, "no-doublequote", 0, NULL, ALL_COMMANDS,
     "with --csv: a doubled quote in a quoted field is\n"
     "not a quote (default: it is)\n"},
    {OPT_SOURCE, "source", 0, "MODE", PLANNERS,
     "with -n: plan straight from the path, reading only\n"
     "around each split point (with a CSV rule: up to\n"
     "the last one, in order): mmap, windowed or pread\n"},
    {OPT_WINDOW, "window", 0, "SIZE", PLANNERS,
     "view size for --source windowed (default 1M, at\n"
     "least 64K)\n"},
    {OPT_INDEX_CACHE, "index-cache", 0, "DIR", ALL_COMMANDS,
     "where the index of a gzip (or pzstd) file is kept\n"
     "(default: $XDG_CACHE_HOME/vorlane)\n"},
    {OPT_NO_INDEX_CACHE, "no-index-cache", 0, NULL, ALL_COMMANDS,
     "make a compressed file's index anew, keep nothing\n"},
    {OPT_FORMAT, "format", 0, "FMT", CMD_PLAN, "tsv (default) or json\n"},
    {OPT_INDEX, "index", 0, "K", CMD_CHUNK, "the chunk to write, counted from 0\n"},
    {OPT_RANGE, "range", 0, "START:END", CMD_CHUNK,
     "write bytes START to END (exclusive) as they are,\n"
     "without planning: a row of 'vorlane plan'\n"},
    {OPT_JOBS, "jobs", 'j', "JOBS", CMD_RUN,
     "workers at once (default: the online CPUs; 0: all\n"
     "partitions at once)\n"},
    {OPT_KEEP_ORDER, "keep-order", 'k', NULL, CMD_RUN,
     "print outputs in partition order, not as workers\n"
     "end\n"},
    {OPT_TAG, "tag", 0, NULL, CMD_RUN,
     "start each output line with the partition index\n"
     "and a tab\n"},
    {OPT_HEADER, "header", 0, NULL, CMD_RUN | CMD_CHUNK,
     "the file's first record goes first on every\n"
     "worker's input, or before the chunk (CSV; with\n"
     "--csv, the first that holds a row, and the blank\n"
     "and comment lines before it)\n"},
    {OPT_HEADER_LINES, "header-lines", 0, "K", CMD_RUN | CMD_CHUNK,
     "--header of the first K records (default 1)\n"},
    {OPT_NO_HEADER, "no-header", 0, NULL, CMD_RUN,
     "with --csv: the file has no header record, and\n"
     "workers get their partition alone\n"},
    {OPT_NO_STDIN, "no-stdin", 0, NULL, CMD_RUN,
     "workers get /dev/null as input and read their\n"
     "range themselves\n"},
    {OPT_JOBLOG, "joblog", 0, "FILE", CMD_RUN,
     "one line per partition in FILE, GNU parallel's\n"
     "columns (Seq is the partition index) with the\n"
     "partition's Start and End before Command\n"},
    {OPT_HALT, "halt", 0, "WHEN", CMD_RUN,
     "soon,fail=N: start no more partitions after N\n"
     "failures; now,fail=N: also stop the running ones;\n"
     "now,success=N (soon,success=N): the same after N\n"
     "successes; never (default)\n"},
    {OPT_PROGRESS, "progress", 0, NULL, CMD_RUN,
     "partitions done, throughput and ETA on standard\n"
     "error, when it is a terminal\n"},
    {OPT_BLOCK, "block", 0, "SIZE", CMD_RUN,
     "FILE '-': blocks of about SIZE bytes, each ending\n"
     "just after a record end (default 32M); a record\n"
     "longer than SIZE goes whole into one larger block\n"},
    {OPT_ROUND_ROBIN, "round-robin", 0, NULL, CMD_RUN,
     "FILE '-': JOBS long-lived workers, each given\n"
     "whole blocks in turn, instead of one per block\n"},
    {OPT_HELP, "help", 'h', NULL, ALL_COMMANDS, "show this help\n"},
    {OPT_VERSION, "version", 'V', NULL, ALL_COMMANDS, "show the version\n"},
};
enum { OPTION_COUNT = sizeof kOptions / sizeof kOptions[0] };

const OptionEntry *option_entry(OptionId id) {
    for (int i = 0; i < OPTION_COUNT; ++i)
        if (kOptions[i].id == id) return &kOptions[i];
    return NULL;
}

static const char *command_name(unsigned command) {
    return command == CMD_PLAN ? "plan" : command == CMD_CHUNK ? "chunk" : "run";
}

/* The option as typed: the short form when getopt returned a letter. */
static void typed_name(const OptionEntry *entry, int as_short, char *out, size_t size) {
    if (as_short) snprintf(out, size, "-%c", entry->short_name);
    else snprintf(out, size, "--%s", entry->long_name);
}

int parse_options(int argc, char **argv, CommandBit command, int stop_at_operand,
                  OptionHandler handler, void *context, int *first_operand) {
    /* Every option of every command is known to getopt, so that one given
     * to the wrong command is named as such rather than as unknown. */
    struct option longs[OPTION_COUNT + 1];
    char shorts[2 + 3 * OPTION_COUNT + 1];
    size_t s = 0;
    if (stop_at_operand) shorts[s++] = '+';
    shorts[s++] = ':'; /* report a missing value apart from an unknown option */
    for (int i = 0; i < OPTION_COUNT; ++i) {
        const OptionEntry *o = &kOptions[i];
        longs[i].name = o->long_name;
        longs[i].has_arg = o->value != NULL ? required_argument : no_argument;
        longs[i].flag = NULL;
        longs[i].val = (int)o->id;
        if (o->short_name != 0) {
            shorts[s++] = o->short_name;
            if (o->value != NULL) shorts[s++] = ':';
        }
    }
    shorts[s] = '\0';
    memset(&longs[OPTION_COUNT], 0, sizeof longs[OPTION_COUNT]);

    /* Help wins over anything else on the line, even a mistake. */
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (stop_at_operand && argv[i][0] != '-') break;
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return print_help(command) == EXIT_OK ? -1 : EXIT_FAILURE_RUN;
    }

    unsigned char seen[OPT_END - OPT_PARTITIONS] = {0};
    const char *name = command_name(command);
    opterr = 0;
    optind = 0; /* a full reset of GNU getopt's state */
    for (;;) {
        int c = getopt_long(argc, argv, shorts, longs, NULL);
        if (c == -1) break;
        if (c == '?' || c == ':') {
            /* A short option is the letter in optopt, a long one with a
             * missing value its table entry; an unknown long option is the
             * argument getopt just stepped over. */
            char text[64];
            if (optopt > 0 && optopt < 256) snprintf(text, sizeof text, "-%c", optopt);
            else if (optopt >= OPT_PARTITIONS && optopt < OPT_END)
                typed_name(option_entry((OptionId)optopt), 0, text, sizeof text);
            else {
                const char *arg = argv[optind - 1];
                size_t len = strcspn(arg, "=");
                snprintf(text, sizeof text, "%.*s", (int)(len < 48 ? len : 48), arg);
            }
            /* getopt takes any unambiguous prefix of a long option; a
             * prefix of several is not unknown, just too short. */
            int prefix_of = 0;
            if (strncmp(text, "--", 2) == 0 && text[2] != '\0')
                for (int i = 0; i < OPTION_COUNT; ++i)
                    prefix_of += strncmp(kOptions[i].long_name, text + 2, strlen(text + 2)) == 0;
            if (c == ':') complain("%s: missing value", text);
            else if (prefix_of > 1) complain("%s: ambiguous option (try 'vorlane help %s')", text, name);
            else complain("%s: unknown option (try 'vorlane help %s')", text, name);
            return EXIT_USAGE;
        }
        const OptionEntry *entry = NULL;
        int as_short = c < 256;
        for (int i = 0; i < OPTION_COUNT && entry == NULL; ++i)
            if (as_short ? kOptions[i].short_name == c : (int)kOptions[i].id == c) entry = &kOptions[i];
        if (entry == NULL) return EXIT_USAGE; /* cannot happen: getopt returns table entries */
        /* Handlers keep the name for later messages: it lives in static
         * storage, one slot per option and form. */
        static char typed_names[OPTION_COUNT][2][40];
        char *typed = typed_names[entry - kOptions][as_short];
        typed_name(entry, as_short, typed, sizeof typed_names[0][0]);
        if (entry->id == OPT_HELP) return print_help(command) == EXIT_OK ? -1 : EXIT_FAILURE_RUN;
        if (entry->id == OPT_VERSION) return print_version() == EXIT_OK ? -1 : EXIT_FAILURE_RUN;
        if (!(entry->commands & command)) {
            complain("%s: not an option of 'vorlane %s' (try 'vorlane help %s')", typed, name, name);
            return EXIT_USAGE;
        }
        if (entry->value != NULL) {
            if (seen[entry->id - OPT_PARTITIONS]) {
                complain("%s: given more than once", typed);
                return EXIT_USAGE;
            }
            seen[entry->id - OPT_PARTITIONS] = 1;
        }
        int rc = handler(context, entry->id, typed, optarg);
        if (rc != 0) return rc;
    }
    *first_operand = optind;
    return 0;
}

/* ---- Help and version ----------------------------------------------------- */

typedef struct {
    CommandBit command;
    const char *usage;
    const char *text;
} CommandHelp;

static const CommandHelp kCommandHelp[] = {
    {CMD_PLAN,
     "Usage: vorlane plan FILE (-n N | --target-size SIZE | --fixed SIZE) [OPTIONS]\n",
     "Plans FILE and prints one chunk per line as it is planned: index, start,\n"
     "end (exclusive), length, separated by tabs; or, with --format json, one array\n"
     "of objects. An empty file has no chunks.\n"},
    {CMD_CHUNK,
     "Usage: vorlane chunk FILE --index K (-n N | --target-size SIZE | --fixed SIZE)\n"
     "                     [OPTIONS]\n"
     "       vorlane chunk FILE --range START:END\n",
     "Writes exactly the bytes of chunk K of the plan (counted from 0) to standard\n"
     "output, or the bytes START to END (exclusive) of a row of 'vorlane plan', so\n"
     "that one plan can be handed to many workers. With -n N and K < N, a K past a\n"
     "plan that came out shorter (fewer records than partitions) writes nothing.\n"},
    {CMD_RUN,
     "Usage: vorlane run [-j JOBS] (-n N | --target-size SIZE) [OPTIONS] FILE --\n"
     "                   COMMAND [ARG...]\n"
     "       ... | vorlane run [-j JOBS] [--block SIZE] [--round-robin] [OPTIONS]\n"
     "                   [-] -- COMMAND [ARG...]\n",
     "Plans FILE once and runs COMMAND (no shell) once per partition, up to JOBS at a\n"
     "time, with the partition's bytes on its standard input and VORLANE_FILE,\n"
     "VORLANE_INDEX, VORLANE_START and VORLANE_END in its environment. Each worker's\n"
     "standard output is printed whole when it ends (in partition order with -k);\n"
     "its standard error is passed through. Ctrl-C is passed on to the workers.\n"
     "  vorlane run -j 4 -n 4 --header big.csv -- python3 count.py\n"
     "\n"
     "With FILE '-', or no FILE before '--', standard input is read once as a stream\n"
     "(not a terminal) and cut into blocks of about --block SIZE bytes, each ending\n"
     "just after a record end by the same record options; a record longer than SIZE\n"
     "goes whole into one block, which grows to hold it. Each block runs COMMAND\n"
     "once (VORLANE_FILE is '-', VORLANE_INDEX the block's number, VORLANE_START and\n"
     "VORLANE_END its offsets in the stream); with --round-robin, JOBS workers each\n"
     "take whole blocks in turn (VORLANE_INDEX is the worker's number). Memory holds\n"
     "at most JOBS + 2 blocks. --header puts the stream's first record(s) before\n"
     "every block after the first (once per worker with --round-robin); --csv\n"
     "implies it.\n"
     "  zcat big.log.gz | vorlane run -j 4 -k - -- grep -c ERROR\n"},
};

static const char kOverview[] =
    "Usage: vorlane COMMAND [OPTIONS]\n"
    "\n"
    "Cuts FILE into delimiter-aligned byte ranges.\n"
    "\n"
    "Commands:\n"
    "  plan    print the plan: one line per chunk (index, start, end, length)\n"
    "  chunk   write the bytes of one chunk, or of a byte range, to standard output\n"
    "  run     run a command on every partition, side by side\n"
    "  help    show the help of a command: 'vorlane help run'\n"
    "\n"
    "  -h, --help     show this help\n"
    "  -V, --version  show the version\n"
    "\n"
    "FILE must be a file that can be read more than once: standard input, a pipe,\n"
    "FIFO, socket or terminal is refused (save it to a file first and plan that);\n"
    "'vorlane run -' cuts standard input into blocks as it streams.\n"
    "Exit status: 0 success, 1 failure, 2 usage error ('vorlane help run' for run).\n";

static const char kSizeHelp[] =
    "SIZE is a byte count with an optional K, M, G or T suffix (powers of 1024).\n";

/* The two CSV rules side by side, and which to use. */
static const char kCsvHelp[] =
    "CSV: use --csv. It cuts where Python's csv module and pandas end a record, so\n"
    "the partitions' parses are the parse of the whole file for any file those\n"
    "readers read: a quote is a quote only at a field's start (5'10\",x is one\n"
    "field), records end at LF, CRLF or a lone CR, and a UTF-8 byte-order mark\n"
    "opens the file. --csv-rfc4180 keeps the rule of earlier releases (a line feed\n"
    "ends a record after an even number of quote bytes): the same cuts on\n"
    "well-formed RFC 4180 files, cuts no reader makes on others. C is one byte, as\n"
    "typed or with the escapes of --delimiter ('\\t', '\\x1f').\n";

static const char kPlanStatus[] =
    "Exit status: 0 success, 1 failure (file, library, output, or an index past a\n"
    "plan of --target-size or --fixed), 2 usage error.\n";

static const char kRunStatus[] =
    "Exit status, as GNU parallel's: 0 when every worker exited 0; otherwise the\n"
    "number of workers that failed or were killed (at most 101); 1 when FILE cannot\n"
    "be planned; 2 usage error; 126 or 127 when COMMAND cannot be run; 255 when\n"
    "vorlane itself fails while workers run (standard output closed or full, for\n"
    "one). A worker that stops reading early is not a failure by itself. Each\n"
    "failed partition is named on standard error as it ends, with its byte range\n"
    "and its exit status or signal, and a last line counts them.\n";

int print_help(unsigned command) {
    if (command == 0) return emit(kOverview, strlen(kOverview));
    const CommandHelp *h = NULL;
    for (size_t i = 0; i < sizeof kCommandHelp / sizeof kCommandHelp[0]; ++i)
        if (kCommandHelp[i].command == command) h = &kCommandHelp[i];
    if (h == NULL) return EXIT_USAGE;

    RowWriter out;
    out.len = 0;
    out.error = 0;
    rows_printf(&out, "%s\n%s\nOptions:\n", h->usage, h->text);
    for (int i = 0; i < OPTION_COUNT; ++i) {
        const OptionEntry *o = &kOptions[i];
        if (!(o->commands & command)) continue;
        char left[48];
        if (o->short_name != 0)
            snprintf(left, sizeof left, "-%c, --%s%s%s", o->short_name, o->long_name,
                     o->value ? " " : "", o->value ? o->value : "");
        else
            snprintf(left, sizeof left, "    --%s%s%s", o->long_name, o->value ? " " : "",
                     o->value ? o->value : "");
        /* The help text is one or more lines; the first goes beside the
         * option, the others under it. */
        const char *line = o->help;
        int first = 1;
        while (*line != '\0') {
            size_t len = strcspn(line, "\n");
            if (first) rows_printf(&out, "  %-24s%.*s\n", left, (int)len, line);
            else rows_printf(&out, "  %-24s%.*s\n", "", (int)len, line);
            first = 0;
            line += len + (line[len] == '\n');
        }
    }
    rows_printf(&out, "\n%s\n%s\n%s", kCsvHelp, kSizeHelp,
                command == CMD_RUN ? kRunStatus : kPlanStatus);
    return rows_finish(&out);
}

/* The command's own release (the library's, as built together), then the
 * interface version of the library actually loaded, which can be an older
 * or newer build of the same major. */
int print_version(void) {
    const uint32_t abi = vorlane_abi_version();
    char line[96];
    int n = snprintf(line, sizeof line, "vorlane %s (abi 0x%" PRIx32 ")\n", VORLANE_VERSION_STRING, abi);
    return emit(line, (uint64_t)n);
}

/* ---- Values --------------------------------------------------------------- */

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

static int parse_number(const char *typed, const char *text, int with_suffix, uint64_t *out) {
    int rc = parse_u64(text, with_suffix, out);
    if (rc == 0) return 0;
    if (rc == -2) complain("%s: '%s' is too large", typed, text);
    else if (with_suffix)
        complain("%s: '%s' is not a size (digits with an optional K, M, G or T suffix)", typed,
                 text);
    else complain("%s: '%s' is not a non-negative whole number", typed, text);
    return EXIT_USAGE;
}

int parse_count(const char *typed, const char *text, uint64_t *out) {
    return parse_number(typed, text, 0, out);
}

int parse_size(const char *typed, const char *text, uint64_t *out) {
    return parse_number(typed, text, 1, out);
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int parse_delimiter(const char *typed, const char *text, uint8_t *out, size_t *out_len) {
    size_t n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (n == MAX_DELIMITER_BYTES) {
            complain("%s: longer than %d bytes", typed, MAX_DELIMITER_BYTES);
            return EXIT_USAGE;
        }
        uint8_t byte = (uint8_t)*p;
        if (*p == '\\') {
            ++p;
            if (*p >= '0' && *p <= '7') {
                /* Octal as printf reads it: up to three digits, so '\012'
                 * is a line feed and '\0' alone is NUL. */
                unsigned value = 0;
                int digits = 0;
                while (digits < 3 && p[digits] >= '0' && p[digits] <= '7')
                    value = value * 8 + (unsigned)(p[digits++] - '0');
                if (value > 0xFF) {
                    complain("%s: octal escape '\\%.3s' is above \\377", typed, p);
                    return EXIT_USAGE;
                }
                byte = (uint8_t)value;
                p += digits - 1;
            } else {
                switch (*p) {
                case 'n': byte = '\n'; break;
                case 'r': byte = '\r'; break;
                case 't': byte = '\t'; break;
                case '\\': byte = '\\'; break;
                case 'x': {
                    int hi = hex_digit(p[1]);
                    int lo = hi < 0 ? -1 : hex_digit(p[2]);
                    if (lo < 0) {
                        complain("%s: '\\x' needs two hex digits in '%s'", typed, text);
                        return EXIT_USAGE;
                    }
                    byte = (uint8_t)(hi * 16 + lo);
                    p += 2;
                    break;
                }
                case '\0':
                    complain("%s: '%s' ends inside an escape", typed, text);
                    return EXIT_USAGE;
                default:
                    complain("%s: unknown escape '\\%c' (use \\n \\r \\t \\\\ \\xHH or octal \\NNN)",
                             typed, *p);
                    return EXIT_USAGE;
                }
            }
        }
        out[n++] = byte;
    }
    if (n == 0) {
        complain("%s: must not be empty", typed);
        return EXIT_USAGE;
    }
    *out_len = n;
    return 0;
}

/* ---- Planning options ----------------------------------------------------- */

void planning_init(Planning *p) {
    memset(p, 0, sizeof *p);
    p->kind = OPT_END;
    p->delimiter[0] = '\n';
    p->delimiter_len = 1;
    p->quote = '"';
    const CsvDialect readers_default = VORLANE_CSV_DIALECT_DEFAULT;
    p->dialect = readers_default;
}

static const char *dialect_typed(const Planning *p, OptionId id) {
    return p->dialect_typed[id - OPT_SEP];
}

const char *planning_csv_typed(const Planning *p) {
    if (p->csv_typed != NULL) return p->csv_typed;
    for (int id = OPT_SEP; id <= OPT_NO_DOUBLEQUOTE; ++id)
        if (dialect_typed(p, (OptionId)id) != NULL) return dialect_typed(p, (OptionId)id);
    return NULL;
}

/* The bytes of a dialect, for the checks: the option that sets each, what
 * it is to a reader, and its byte (-1: none). */
typedef struct {
    OptionId id;
    const char *role;
    int32_t byte;
} DialectByte;

/* The checks of the library's dialect, made here so that the message names
 * the options as typed and nothing is opened for a command line that
 * cannot plan. */
static int check_dialect(const Planning *p) {
    const DialectByte bytes[] = {
        {OPT_SEP, "the field delimiter", p->dialect.delimiter},
        {OPT_QUOTE, "the quote", p->dialect.quote},
        {OPT_ESCAPE, "the escape", p->dialect.escape},
        {OPT_COMMENT, "the comment byte", p->dialect.comment},
        {OPT_LINE_END, "the line end", p->dialect.line_end},
    };
    const int count = (int)(sizeof bytes / sizeof bytes[0]);
    for (int i = 0; i < count; ++i) {
        /* A line end inside a record would end it: only --line-end may be
         * one. The defaults are neither, so the byte was typed. */
        if (bytes[i].id != OPT_LINE_END && (bytes[i].byte == '\r' || bytes[i].byte == '\n')) {
            complain("%s: cannot be CR or LF (records end there; only --line-end can be one)",
                     dialect_typed(p, bytes[i].id));
            return EXIT_USAGE;
        }
    }
    for (int i = 0; i < count; ++i)
        for (int j = i + 1; j < count; ++j) {
            if (bytes[i].byte < 0 || bytes[i].byte != bytes[j].byte) continue;
            /* Two defaults never collide: at least one was typed. Name
             * that one, and the other as typed or as a default. */
            const DialectByte *typed = dialect_typed(p, bytes[j].id) ? &bytes[j] : &bytes[i];
            const DialectByte *other = typed == &bytes[j] ? &bytes[i] : &bytes[j];
            const char *other_typed = dialect_typed(p, other->id);
            if (other_typed != NULL)
                complain("%s: the same byte as %s (%s and %s must differ)",
                         dialect_typed(p, typed->id), other_typed, typed->role, other->role);
            else
                complain("%s: the same byte as the default of --%s (%s and %s must differ)",
                         dialect_typed(p, typed->id), option_entry(other->id)->long_name,
                         typed->role, other->role);
            return EXIT_USAGE;
        }
    return 0;
}

int planning_check(const Planning *p) {
    if (p->csv_typed == NULL || p->csv_parity) {
        /* --quote goes with either rule; the other dialect options are read
         * by the reader's rule alone. */
        for (int id = OPT_SEP; id <= OPT_NO_DOUBLEQUOTE; ++id) {
            const char *typed = dialect_typed(p, (OptionId)id);
            if (typed == NULL || (id == OPT_QUOTE && p->csv_typed != NULL)) continue;
            if (id == OPT_QUOTE) complain("%s: only --csv has quoted fields", typed);
            else if (p->csv_typed != NULL)
                complain("%s: only --csv reads it (%s counts quotes alone)", typed, p->csv_typed);
            else complain("%s: only --csv has a CSV dialect", typed);
            return EXIT_USAGE;
        }
        if (p->csv_typed == NULL) return 0;
    }
    /* CSV records end at line ends and partitions are counted: a
     * delimiter of one's own or chunks by size mean something else. */
    const char *other = p->delimiter_typed != NULL ? p->delimiter_typed
                        : p->kind == OPT_TARGET_SIZE || p->kind == OPT_FIXED ? p->typed
                                                                             : NULL;
    if (other != NULL) {
        complain("%s cannot be combined with %s (CSV records end at line ends outside "
                 "quotes; give -n)", p->csv_typed, other);
        return EXIT_USAGE;
    }
    return p->csv_parity ? 0 : check_dialect(p);
}

/* One byte, as typed or with the escapes of --delimiter. */
static int parse_byte(const char *typed, const char *value, uint8_t *out) {
    uint8_t bytes[MAX_DELIMITER_BYTES];
    size_t len = 0;
    int rc = parse_delimiter(typed, value, bytes, &len);
    if (rc != 0) return rc;
    if (len != 1) {
        complain("%s: '%s' is not one byte", typed, value);
        return EXIT_USAGE;
    }
    *out = bytes[0];
    return 0;
}

int planning_takes(OptionId id) {
    switch (id) {
    case OPT_PARTITIONS:
    case OPT_TARGET_SIZE:
    case OPT_FIXED:
    case OPT_DELIMITER:
    case OPT_CSV:
    case OPT_CSV_RFC4180:
    case OPT_SEP:
    case OPT_QUOTE:
    case OPT_ESCAPE:
    case OPT_COMMENT:
    case OPT_LINE_END:
    case OPT_NO_DOUBLEQUOTE:
    case OPT_INDEX_CACHE:
    case OPT_NO_INDEX_CACHE: return 1;
    default: return 0;
    }
}

int planning_apply(Planning *p, OptionId id, const char *typed, const char *value) {
    if (id == OPT_INDEX_CACHE) {
        p->index_cache = value;
        return 0;
    }
    if (id == OPT_NO_INDEX_CACHE) {
        p->no_index_cache = 1;
        return 0;
    }
    if (id == OPT_CSV || id == OPT_CSV_RFC4180) {
        const int parity = id == OPT_CSV_RFC4180;
        if (p->csv_typed != NULL && p->csv_parity != parity) {
            complain("%s cannot be combined with %s (give one CSV rule)", typed, p->csv_typed);
            return EXIT_USAGE;
        }
        p->csv_typed = typed;
        p->csv_parity = parity;
        return 0;
    }
    if (id >= OPT_SEP && id <= OPT_NO_DOUBLEQUOTE) {
        p->dialect_typed[id - OPT_SEP] = typed;
        if (id == OPT_NO_DOUBLEQUOTE) {
            p->dialect.doublequote = 0;
            return 0;
        }
        uint8_t byte = 0;
        int rc = parse_byte(typed, value, &byte);
        if (rc != 0) return rc;
        switch (id) {
        case OPT_SEP: p->dialect.delimiter = byte; break;
        case OPT_QUOTE:
            p->quote = byte;
            p->dialect.quote = byte;
            break;
        case OPT_ESCAPE: p->dialect.escape = byte; break;
        case OPT_COMMENT: p->dialect.comment = byte; break;
        default: p->dialect.line_end = byte; break;
        }
        return 0;
    }
    if (id == OPT_DELIMITER) {
        p->delimiter_typed = typed;
        return parse_delimiter(typed, value, p->delimiter, &p->delimiter_len);
    }
    if (p->kind != OPT_END) {
        complain("%s cannot be combined with %s (give one planning option)", typed, p->typed);
        return EXIT_USAGE;
    }
    p->kind = id;
    p->typed = typed;
    int rc = id == OPT_PARTITIONS ? parse_count(typed, value, &p->amount)
                                  : parse_size(typed, value, &p->amount);
    if (rc != 0) return rc;
    /* The library reads 0 as 1 for sizes and refuses 0 partitions; neither is
     * what anyone typing 0 means. */
    if (p->amount == 0) {
        complain("%s: must be at least 1", typed);
        return EXIT_USAGE;
    }
    return 0;
}
