/* The getopt_long loop over the option table (cli_option_table.c). */
#define _GNU_SOURCE

#include "cli.h"

#include <getopt.h>
#include <stdio.h>
#include <string.h>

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
    struct option longs[OPTION_TABLE_SIZE + 1];
    char shorts[2 + 3 * OPTION_TABLE_SIZE + 1];
    size_t s = 0;
    if (stop_at_operand) shorts[s++] = '+';
    shorts[s++] = ':'; /* report a missing value apart from an unknown option */
    for (int i = 0; i < OPTION_TABLE_SIZE; ++i) {
        const OptionEntry *o = option_at(i);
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
    memset(&longs[OPTION_TABLE_SIZE], 0, sizeof longs[OPTION_TABLE_SIZE]);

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
                for (int i = 0; i < OPTION_TABLE_SIZE; ++i)
                    prefix_of += strncmp(option_at(i)->long_name, text + 2, strlen(text + 2)) == 0;
            if (c == ':') complain("%s: missing value", text);
            else if (prefix_of > 1) complain("%s: ambiguous option (try 'vorlane help %s')", text, name);
            else complain("%s: unknown option (try 'vorlane help %s')", text, name);
            return EXIT_USAGE;
        }
        const OptionEntry *entry = NULL;
        int as_short = c < 256;
        int at = 0;
        for (; at < OPTION_TABLE_SIZE && entry == NULL; ++at) {
            const OptionEntry *o = option_at(at);
            if (as_short ? o->short_name == c : (int)o->id == c) entry = o;
        }
        if (entry == NULL) return EXIT_USAGE; /* cannot happen: getopt returns table entries */
        /* Handlers keep the name for later messages: it lives in static
         * storage, one slot per option and form. */
        static char typed_names[OPTION_TABLE_SIZE][2][40];
        char *typed = typed_names[at - 1][as_short];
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
