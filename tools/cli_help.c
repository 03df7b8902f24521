/* The help of every command, printed from the option table
 * (cli_option_table.c), and the version. */
#define _GNU_SOURCE

#include "cli.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

/* One command's help: `command` is compared with the value print_help gets and tested against each
   option's `commands` mask; `usage` is printed first and `text` under it. */
typedef struct {
    CommandBit command;
    const char *usage;
    const char *text;
} CommandHelp;

/* print_help searches this table in order. Only plan, chunk and run have entries, so any other
   non-zero command gets EXIT_USAGE instead of help. */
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

/* Printed alone when print_help gets 0, with no option table and none of the notes that close a
   command's help. */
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

/* Appended to every command's help, whether or not the command takes a SIZE. */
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

/* Closes the help of every command but run, chosen by the test at the end of print_help. */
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

/* Prints the overview for 0. For any other command it prints the usage and text, then each option
   whose `commands` mask shares a bit with `command`, then the CSV, SIZE and exit-status notes. It
   returns emit's or rows_finish's result, or EXIT_USAGE for a command with no entry. */
int print_help(unsigned command) {
    if (command == 0) return emit(kOverview, strlen(kOverview));
    const CommandHelp *h = NULL;
    /* The scan does not stop at a match, so if two entries had the same command the later one
       would be used. */
    for (size_t i = 0; i < sizeof kCommandHelp / sizeof kCommandHelp[0]; ++i)
        if (kCommandHelp[i].command == command) h = &kCommandHelp[i];
    if (h == NULL) return EXIT_USAGE;

    /* The writer starts empty and with no error; every row below goes through it, and rows_finish
       gives the command's status. */
    RowWriter out;
    out.len = 0;
    out.error = 0;
    rows_printf(&out, "%s\n%s\nOptions:\n", h->usage, h->text);
    for (int i = 0; i < OPTION_TABLE_SIZE; ++i) {
        const OptionEntry *o = option_at(i);
        if (!(o->commands & command)) continue;
        /* snprintf cuts a left column longer than 47 bytes. Within that, %-24s pads to 24 but
           never cuts: "-x, --name N" (12 bytes) gets 12 spaces, while a longer one pushes its help
           text to the right. */
        char left[48];
        /* Options with no short form are indented by four spaces. These match the width of "-x, ",
           so every "--" starts in the same column. */
        if (o->short_name != 0)
            snprintf(left, sizeof left, "-%c, --%s%s%s", o->short_name, o->long_name,
                     o->value ? " " : "", o->value ? o->value : "");
        else
            snprintf(left, sizeof left, "    --%s%s%s", o->long_name, o->value ? " " : "",
                     o->value ? o->value : "");
        /* The help text is one or more lines; the first goes beside the
         * option, the others under it. */
        const char *line = o->help;
        /* Only the first line of an option's help has the option beside it; the rest get a blank
           left column of the same width. */
        int first = 1;
        while (*line != '\0') {
            /* The length of this help line up to the next newline, or up to the end of the text
               when none is left. */
            size_t len = strcspn(line, "\n");
            if (first) rows_printf(&out, "  %-24s%.*s\n", left, (int)len, line);
            else rows_printf(&out, "  %-24s%.*s\n", "", (int)len, line);
            first = 0;
            /* Steps past the newline only when there is one, so the loop stops at the terminating
               NUL. A help text that ends in "\n" gets no blank row after it: for "a\n", len is 1,
               line moves 2 bytes and reaches the end. */
            line += len + (line[len] == '\n');
        }
    }
    /* Each note is printed after a blank line. Run gets its own exit statuses, and every other
       command gets the plan ones. */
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
    /* VORLANE_VERSION_STRING is fixed when the command is built, while abi comes from the library
       loaded at run time and is printed in hex. */
    int n = snprintf(line, sizeof line, "vorlane %s (abi 0x%" PRIx32 ")\n", VORLANE_VERSION_STRING, abi);
    return emit(line, (uint64_t)n);
}
