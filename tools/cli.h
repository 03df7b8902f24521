/* What the pieces of the `vorlane` command share: exit statuses, failure
 * reporting, output helpers, the option table and the opened input.
 *
 * The command is an ordinary host of the shared library: it uses the public
 * header and nothing else of it. */
#ifndef VORLANE_CLI_H
#define VORLANE_CLI_H

#include <vorlane.h>

#include <stddef.h>
#include <stdint.h>

/* Exit statuses shared by every command. `run` adds the count of failed
 * workers, 126/127 for a command that cannot be started and 255 for a
 * failure of its own once workers are running. */
enum { EXIT_OK = 0, EXIT_FAILURE_RUN = 1, EXIT_USAGE = 2 };

/* ---- Reporting (cli_output.c) -------------------------------------------- */

/* One line on standard error: "vorlane: " and the formatted text. */
void complain(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* The library's message for the call that just failed on this thread. */
const char *library_message(void);

/* Writes all of `len` bytes, resuming after partial writes and signals.
 * Returns 0, or an errno value. */
int write_all(int fd, const void *data, uint64_t len);

/* The monotonic clock, in seconds. */
double now_seconds(void);

/* Bytes gathered in memory, grown as they come. */
typedef struct {
    uint8_t *data;
    uint64_t len;
    uint64_t cap;
} Bytes;

/* A library sink (context: a Bytes) that appends what it is given. Returns
 * nonzero, stopping the call, when memory runs out. */
int32_t bytes_append(void *context, const uint8_t *bytes, uint64_t len);

/* Writes to standard output and reports a failure; a closed pipe is the
 * reader's choice and is not worth a message. Returns an exit status. */
int emit(const void *data, uint64_t len);

/* Copies bytes [start, end) of `in_fd` (a regular file) to `out_fd` without
 * moving them through this process where the system allows. Returns 0, an
 * errno value, or -1 when the file ended before `end` (it shrank). */
int copy_range(int in_fd, uint64_t start, uint64_t end, int out_fd);

/* Standard output buffered in blocks, for row after row of a plan: memory
 * stays at one block whatever the number of rows. */
typedef struct {
    char data[64 * 1024];
    size_t len;
    int error; /* errno of the first failed write, then nothing more is written */
} RowWriter;

void rows_printf(RowWriter *out, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
/* Writes what is buffered; returns an exit status after reporting. */
int rows_finish(RowWriter *out);

/* ---- Options (cli_options.c) --------------------------------------------- */

typedef enum { CMD_PLAN = 1, CMD_CHUNK = 2, CMD_RUN = 4 } CommandBit;

/* Every option of every command, in the order the help lists them. A new
 * option is one more entry in the table (cli_options.c) and one more case
 * where the command applies it. */
typedef enum {
    OPT_PARTITIONS = 256,
    OPT_TARGET_SIZE,
    OPT_FIXED,
    OPT_DELIMITER,
    OPT_CSV,
    OPT_CSV_RFC4180,
    OPT_SEP,
    OPT_QUOTE,
    OPT_ESCAPE,
    OPT_COMMENT,
    OPT_LINE_END,
    OPT_NO_DOUBLEQUOTE,
    OPT_SOURCE,
    OPT_WINDOW,
    OPT_INDEX_CACHE,
    OPT_NO_INDEX_CACHE,
    OPT_FORMAT,
    OPT_INDEX,
    OPT_RANGE,
    OPT_JOBS,
    OPT_KEEP_ORDER,
    OPT_TAG,
    OPT_HEADER,
    OPT_HEADER_LINES,
    OPT_NO_HEADER,
    OPT_NO_STDIN,
    OPT_PROGRESS,
    OPT_JOBLOG,
    OPT_HALT,
    OPT_BLOCK,
    OPT_ROUND_ROBIN,
    OPT_HELP,
    OPT_VERSION,
    OPT_END
} OptionId;

typedef struct {
    OptionId id;
    const char *long_name; /* without the dashes */
    char short_name;       /* 0: long form only */
    const char *value;     /* the value's name in the help, NULL for a flag */
    unsigned commands;     /* CommandBit mask of the commands that take it */
    const char *help;      /* one or more lines, each ending in '\n' */
} OptionEntry;

/* The table has one entry for each option (cli_option_table.c). */
#define OPTION_TABLE_SIZE (OPT_END - OPT_PARTITIONS)

/* The entry for `id`; the entry at place `i` of the table, in the order
 * the help lists them (NULL past its end). */
const OptionEntry *option_entry(OptionId id);
const OptionEntry *option_at(int i);

/* Called for each option as it is parsed. `typed` is the option as the user
 * wrote it ("-n" or "--partitions"), for messages. Returns 0 or an exit
 * status after complaining. */
typedef int (*OptionHandler)(void *context, OptionId id, const char *typed, const char *value);

/* Parses argv[0..argc) (argv[0] is the command's name) with getopt_long
 * over the options of `command`. With `stop_at_operand` parsing stops at the
 * first operand; otherwise options and operands may be mixed. On success
 * *first_operand is the index of the first operand in argv (which may have
 * been reordered). --help and --version are answered here: the result is
 * then -1 after printing. Returns 0, -1, or an exit status. */
int parse_options(int argc, char **argv, CommandBit command, int stop_at_operand,
                  OptionHandler handler, void *context, int *first_operand);

/* Prints the help of a command (0: the overview). Returns an exit status.
 * (cli_help.c) */
int print_help(unsigned command);
int print_version(void);

/* Value parsers (cli_values.c): each returns 0, or EXIT_USAGE after
 * complaining with the option as typed. */
int parse_count(const char *typed, const char *text, uint64_t *out);  /* decimal */
int parse_size(const char *typed, const char *text, uint64_t *out);   /* with K/M/G/T */
/* Decodes the escapes \n \r \t \\ \xHH and octal \NNN (\0 alone is NUL). */
#define MAX_DELIMITER_BYTES 256
int parse_delimiter(const char *typed, const char *text, uint8_t *out, size_t *out_len);
/* One byte, as typed or with the escapes of --delimiter. */
int parse_byte(const char *typed, const char *value, uint8_t *out);

/* ---- Planning options (cli_planning.c) ------------------------------------ */

/* The planning choice shared by plan, chunk and run: exactly one of the
 * planning options, remembered with the way it was typed. */
typedef struct {
    OptionId kind; /* OPT_PARTITIONS, OPT_TARGET_SIZE, OPT_FIXED; OPT_END: none */
    const char *typed;
    uint64_t amount;
    uint8_t delimiter[MAX_DELIMITER_BYTES];
    size_t delimiter_len;
    const char *delimiter_typed; /* NULL: the default line feed */
    /* CSV: --csv (records as a reader ends them, in `dialect`) or
     * --csv-rfc4180 (quote parity, with `quote` alone). */
    const char *csv_typed; /* NULL: records end at every delimiter */
    int csv_parity;        /* the rule of --csv-rfc4180 */
    uint8_t quote;         /* the byte that opens and closes fields */
    CsvDialect dialect;    /* with --csv; its quote is `quote` */
    /* Each dialect option as typed, NULL when left at its default; indexed
     * by OptionId - OPT_SEP (--sep to --no-doublequote). */
    const char *dialect_typed[OPT_NO_DOUBLEQUOTE - OPT_SEP + 1];
    /* Where a compressed file's index is kept: --index-cache DIR, else the
     * default folder; none at all with --no-index-cache. */
    const char *index_cache;
    int no_index_cache;
} Planning;

void planning_init(Planning *p);
/* Whether `id` is one of the options planning_apply takes: how records
 * are found and how the file is cut, the same for every command. */
int planning_takes(OptionId id);
/* Applies a planning option, --delimiter, a CSV rule or a dialect option.
 * Returns 0 or an exit status. */
int planning_apply(Planning *p, OptionId id, const char *typed, const char *value);

/* The checks that need the whole command line: a CSV rule against the
 * options it cannot go with, dialect options without the rule that reads
 * them, and dialects no reader can have. Returns 0 or an exit status after
 * complaining. */
int planning_check(const Planning *p);

/* The first CSV option given (a rule or a dialect option) as typed, or
 * NULL: for commands that take none of them. */
const char *planning_csv_typed(const Planning *p);

/* ---- Commands ------------------------------------------------------------ */

int command_plan(int argc, char **argv);  /* cli_plan.c */
int command_chunk(int argc, char **argv); /* cli_plan.c */
int command_run(int argc, char **argv);   /* cli_run.c */

#endif /* VORLANE_CLI_H */
