/* The `vorlane` command: plans a file from the shell and prints the plan,
 * writes the bytes of one chunk, or runs a command on every partition side
 * by side.
 *
 * It is an ordinary host of the shared library and uses nothing but the
 * public header. Every failure is one line on standard error naming what
 * failed; usage errors exit 2, other failures 1 (`run` has its own
 * statuses, see its help). */
#include "cli.h"

#include <string.h>

/* The command of `vorlane help COMMAND` (0 for the overview), or -1. */
static int command_bit(const char *name) {
    if (strcmp(name, "plan") == 0) return CMD_PLAN;
    if (strcmp(name, "chunk") == 0) return CMD_CHUNK;
    if (strcmp(name, "run") == 0) return CMD_RUN;
    if (strcmp(name, "help") == 0) return 0;
    return -1;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        complain("missing command (try 'vorlane help')");
        return EXIT_USAGE;
    }
    const char *command = argv[1];
    /* The commands see their own name as argv[0], as getopt expects. */
    if (strcmp(command, "plan") == 0) return command_plan(argc - 1, argv + 1);
    if (strcmp(command, "chunk") == 0) return command_chunk(argc - 1, argv + 1);
    if (strcmp(command, "run") == 0) return command_run(argc - 1, argv + 1);
    if (strcmp(command, "help") == 0 || strcmp(command, "--help") == 0 ||
        strcmp(command, "-h") == 0) {
        if (argc == 2) return print_help(0);
        int bit = command_bit(argv[2]);
        if (argc > 3 || bit < 0 || strcmp(command, "help") != 0) {
            complain("unknown command '%s' (try 'vorlane help')", argv[argc > 3 ? 3 : 2]);
            return EXIT_USAGE;
        }
        return print_help((unsigned)bit);
    }
    if (strcmp(command, "--version") == 0 || strcmp(command, "-V") == 0) return print_version();
    if (command[0] == '-') complain("%s: unknown option (try 'vorlane help')", command);
    else complain("unknown command '%s' (try 'vorlane help')", command);
    return EXIT_USAGE;
}
