/* The option table of every command: one entry per option, in the order
 * the help lists them. The parser (cli_options.c) and the help
 * (cli_help.c) both read it. */
#define _GNU_SOURCE

#include "cli.h"

#include <stddef.h>

/* The union of all three command bits; the parser refuses an entry whose `commands` mask does not
   share the bit of the command being parsed, so an option given to the wrong command gets a
   message that names that command, not "unknown option". */
#define ALL_COMMANDS (CMD_PLAN | CMD_CHUNK | CMD_RUN)
/* The commands that make a plan from a file; `run` is left out, so an entry marked PLANNERS, such
   as --fixed, --source or --window, is refused with that message when given to `vorlane run`. */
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
/* Counted from the array itself, so it always matches the entries written above. If an entry is
   added or removed without changing OPTION_TABLE_SIZE, the typedef below gets size -1 and the
   build stops. */
enum { OPTION_COUNT = sizeof kOptions / sizeof kOptions[0] };
/* One entry for every option: the parser sizes its tables by the enum. */
typedef char option_table_is_complete[OPTION_COUNT == OPTION_TABLE_SIZE ? 1 : -1];

/* Looks up an entry by its id rather than by its position, so reordering the table for the help
   changes nothing for callers. The pointer is into the static table and stays valid for the whole
   run. */
const OptionEntry *option_entry(OptionId id) {
    /* A linear scan in table order, which returns the first entry carrying the id; the table is a
       few dozen entries long and is searched once per option or error. */
    for (int i = 0; i < OPTION_COUNT; ++i)
        if (kOptions[i].id == id) return &kOptions[i];
    /* Reached only for an id that no entry carries, such as OPT_END. */
    return NULL;
}

/* Gives positional access in help order: option_at(0) is the -n/--partitions entry, and
   option_at(OPTION_COUNT - 1) is --version. A negative index or one at or past OPTION_COUNT gives
   NULL. The parser loops below OPTION_TABLE_SIZE, which the check above makes equal to
   OPTION_COUNT, so its calls stay inside the table. */
const OptionEntry *option_at(int i) { return i >= 0 && i < OPTION_COUNT ? &kOptions[i] : NULL; }
