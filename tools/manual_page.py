#!/usr/bin/env python3
"""Writes the manual page vorlane(1) from the command's own help.

The help is printed from the option table in cli_options.c, so the page is
made by running the built command (`vorlane help`, `vorlane help COMMAND`
for every command the overview lists, `vorlane --version`) and turning what
it prints into roff: an option added to the table, or a line of help
changed, is in the next page the build writes, with nothing to edit here.

The help's layout is what this reads: paragraphs apart by blank lines,
"Usage:" blocks, an "Options:" block whose rows put the option in the first
26 columns and its text after them, continuation rows indented to that
column, and lines indented by two spaces inside a paragraph taken as
examples. Anything else in an options block stops the build with a message
rather than leave a row out of the page.

    manual_page.py VORLANE DESCRIPTION OUTPUT
"""

import os
import re
import subprocess
import sys
import time

OPTION_TEXT_COLUMN = 26  # "  " + the 24 columns print_help gives an option
OPTION_ROW = re.compile(r"^  (?:-(?P<short>\S), |    )--(?P<long>[A-Za-z0-9-]+)(?: (?P<value>\S+))?$")


class LayoutChanged(Exception):
    pass


def run(command, *args):
    result = subprocess.run([command, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            check=False)
    if result.returncode != 0:
        raise LayoutChanged("%s %s exited %d: %s" % (command, " ".join(args), result.returncode,
                                                     result.stderr.decode(errors="replace")))
    return result.stdout.decode("ascii")


def text(line):
    """Roff for plain text: backslashes printed as such, a leading dot or
    quote kept from being read as a request, and leading hyphens of option
    names as the minus sign a reader types."""
    line = line.replace("\\", "\\(rs")
    line = re.sub(r"(?<![\w-])(-{1,2})(?=[A-Za-z0-9])",
                  lambda m: "\\-" * len(m.group(1)), line)
    if line[:1] in (".", "'"):
        line = "\\&" + line
    return line


def blocks(help_text):
    """Paragraphs as lists of lines, split at blank lines."""
    result, current = [], []
    for line in help_text.split("\n"):
        if line.strip():
            current.append(line.rstrip())
        elif current:
            result.append(current)
            current = []
    if current:
        result.append(current)
    return result


def split_exit_status(block):
    """A block may end with its "Exit status" paragraph on the next line:
    the two are told apart."""
    for i, line in enumerate(block):
        if i > 0 and line.startswith("Exit status"):
            return [block[:i], block[i:]]
    return [block]


def prose(lines):
    """A paragraph: its text joined up, its indented lines (examples) kept
    line for line."""
    out, words = [], []
    for line in lines:
        if line.startswith("  "):
            if words:
                out.append(text(" ".join(words)))
                words = []
            out += [".RS", ".nf", text(line.strip()), ".fi", ".RE"]
        else:
            words.append(line.strip())
    if words:
        out.append(text(" ".join(words)))
    return out


def options(block, command):
    """The rows of an "Options:" block: (short letter or None, long name,
    value name or None, text)."""
    rows, current = [], None
    for line in block[1:]:
        head, rest = line[:OPTION_TEXT_COLUMN], line[OPTION_TEXT_COLUMN:]
        row = OPTION_ROW.match(head.rstrip())
        if row and (len(line) <= OPTION_TEXT_COLUMN or head.endswith("  ")):
            current = [row.group("short"), row.group("long"), row.group("value"), [rest.strip()]]
            rows.append(current)
        elif current is not None and not head.strip() and rest.strip():
            current[3].append(rest.strip())
        else:
            raise LayoutChanged("'vorlane help %s': cannot read the options row %r" % (command, line))
    return [(short, long_name, value, " ".join(lines)) for short, long_name, value, lines in rows]


def merge_options(per_command):
    """Every command's options once, with the commands that take each: the
    first command's, then those each later one adds, in the order its help
    gives them, and last the options that end every command's list (help,
    version)."""
    lists = [rows for _, rows in per_command]
    common_tail = 0
    while all(len(rows) > common_tail for rows in lists) and \
            len({rows[-1 - common_tail] for rows in lists}) == 1:
        common_tail += 1
    order, taken_by = [], {}
    for command, rows in per_command:
        for row in rows:
            if row not in taken_by:
                taken_by[row] = []
                if row not in lists[0][len(lists[0]) - common_tail:]:
                    order.append(row)
            taken_by[row].append(command)
    order += lists[0][len(lists[0]) - common_tail:]
    return [(row, taken_by[row]) for row in order]


def option_entries(merged, commands):
    roff = []
    for (short, long_name, value, help_text), taken in merged:
        names = ("\\fB\\-%s\\fR, " % short if short else "") + "\\fB\\-\\-%s\\fR" % long_name
        if value:
            names += " \\fI%s\\fR" % text(value)
        roff += [".TP", names, text(help_text)]
        if len(taken) < len(commands):
            roff += [".br", "(%s)" % ", ".join("\\fB%s\\fR" % c for c in taken)]
    return roff


def synopsis(block):
    """A "Usage:" block, its lines as printed, without the word "Usage:"."""
    indent = len("Usage: ")
    out = [".nf"]
    for line in block:
        line = line[indent:] if line.startswith("Usage: ") or not line[:indent].strip() else line
        out.append(text(line.rstrip()))
    return out + [".fi"]


def page(vorlane, description):
    overview = blocks(run(vorlane, "help"))
    version = run(vorlane, "--version").split()[1]
    # Exit statuses: each paragraph once, with the commands whose help
    # gives it (none: the overview's, for every command).
    commands, intro, status, seen = [], [], {}, set()
    for block in overview:
        if block[0] == "Commands:":
            for line in block[1:]:
                name, summary = line.split(None, 1)
                commands.append((name, summary))
        elif block[0].startswith("Usage:") or block[0].lstrip().startswith("-"):
            continue  # the overview's own usage and options: every command's are below
        else:
            for part in split_exit_status(block):
                if part[0].startswith("Exit status"):
                    status[tuple(part)] = []
                else:
                    intro.append(part)
                    seen.add(tuple(part))

    roff = ['.TH VORLANE 1 "%s" "vorlane %s" "User Commands"' % (page_date(), version),
            ".nh", ".ad l",
            ".SH NAME", "vorlane \\- " + text(description[:1].lower() + description[1:]),
            ".SH SYNOPSIS"]
    # What a command's help says after its options is about them (value
    # syntax, the CSV rules): it goes under OPTIONS, once.
    sections, per_command, notes = [], [], []
    for name, summary in commands:
        if name == "help":
            continue
        command_blocks = blocks(run(vorlane, "help", name))
        roff += synopsis(command_blocks[0])
        body = [".SS \"vorlane %s\"" % name, text(summary[:1].upper() + summary[1:]) + "."]
        after_options = False
        for block in command_blocks[1:]:
            if block[0] == "Options:":
                per_command.append((name, options(block, name)))
                after_options = True
                continue
            for part in split_exit_status(block):
                if part[0].startswith("Exit status"):
                    status.setdefault(tuple(part), []).append(name)
                    continue
                if tuple(part) in seen:
                    continue  # the same paragraph under an earlier command
                seen.add(tuple(part))
                if after_options:
                    notes.append(part)
                else:
                    body += [".PP"] + prose(part)
        sections += body
    roff += [".nf", "\\fBvorlane help\\fR [\\fICOMMAND\\fR]", "\\fBvorlane \\-\\-version\\fR",
             ".fi", ".SH DESCRIPTION"]
    for part in intro:
        roff += [".PP"] + prose(part)
    roff += [".SH COMMANDS"] + sections
    roff += [".SS \"vorlane help\"", "Shows the help of a command, or the overview without one;",
             "\\fB\\-h\\fR and \\fB\\-\\-help\\fR after a command do the same.",
             ".SH OPTIONS", "An option marked with the names of commands is taken by those",
             "commands alone; the others by every command."]
    roff += option_entries(merge_options(per_command), [c for c, _ in per_command])
    for part in notes:
        roff += [".PP"] + prose(part)
    roff += [".SH \"EXIT STATUS\""]
    for part, named in status.items():
        if named:
            roff += [".TP", ", ".join("\\fB%s\\fR" % c for c in named)] + prose(list(part))
        else:
            roff += [".PP"] + prose(list(part))
    roff += [".SH \"SEE ALSO\"", "\\fBsplit\\fR(1), \\fBparallel\\fR(1)", ""]
    return "\n".join(roff)


def page_date():
    """The date of the release being built when the packaging gives one
    (SOURCE_DATE_EPOCH, for builds that come out byte for byte the same),
    otherwise none."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    return time.strftime("%Y-%m-%d", time.gmtime(int(epoch))) if epoch else ""


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: manual_page.py VORLANE DESCRIPTION OUTPUT\n")
        return 2
    try:
        roff = page(argv[1], argv[2])
    except LayoutChanged as e:
        sys.stderr.write("manual_page.py: %s\n" % e)
        return 1
    with open(argv[3], "w", encoding="ascii") as out:
        out.write(roff)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
