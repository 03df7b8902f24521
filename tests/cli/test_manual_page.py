"""The manual page the build writes (VORLANE_MANUAL_PAGE) against the help
of the built command (VORLANE_CLI).

The page is rendered by groff as a reader's `man` would, and every line of
help the command prints must read the same there: each option with its
value name and text, each paragraph of each command, each exit status. A
help text the page's generator misreads (a backslash taken as an escape, a
dropped row, a line starting with a dot) shows up as a missing sentence.
groff must also have nothing to warn about, as lintian requires of a page.
"""

import os
import re
import subprocess
import unittest

CLI = os.environ.get("VORLANE_CLI", "")
PAGE = os.environ.get("VORLANE_MANUAL_PAGE", "")


def help_of(*args):
    return subprocess.run([CLI, *args], stdout=subprocess.PIPE, check=True).stdout.decode()


OPTION_ROW = re.compile(r"^  ((?:-\S, |    )--\S+(?: \S+)?)\s{2,}(\S.*)$")


def units(help_text):
    """A help text as (option, text) rows and paragraphs, each squeezed to
    single spaces; the usage and the list of commands are left out (the
    synopsis and the command headings are checked apart)."""
    options, paragraphs, current = [], [], None
    for block in help_text.split("\n\n"):
        if block.startswith(("Usage:", "Commands:")):
            continue
        current = None
        for line in block.splitlines():
            row = OPTION_ROW.match(line)
            if row:
                current = [squeeze(row.group(1)), row.group(2)]
                options.append(current)
            elif current is not None and line.startswith(" " * 8):
                current[1] += " " + line.strip()
            elif line != "Options:":
                if current is not None or not paragraphs or paragraphs[-1] is None:
                    paragraphs.append("")
                current = None
                paragraphs[-1] = squeeze(paragraphs[-1] + " " + line)
        paragraphs.append(None)
    return ([(o, squeeze(t)) for o, t in options], [p for p in paragraphs if p])


def squeeze(text):
    return re.sub(r"\s+", " ", text).strip()


def groff(*args):
    # -rLL: one long line per paragraph, so that squeezing spaces undoes all
    # of the layout; -P-c and -cbou: plain characters, no bold or underline.
    return subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=1000n", *args, PAGE],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={
                              **os.environ, "LC_ALL": "C"})


class ManualPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        result = groff()
        assert result.returncode == 0, result.stderr.decode()
        cls.rendered = squeeze(result.stdout.decode("ascii"))
        commands = re.findall(r"^  ([a-z]+)  ", help_of("help"), re.M)
        cls.commands = [c for c in commands if c != "help"]

    def test_groff_has_no_warnings(self):
        result = groff("-ww", "-z")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr.decode(), "")

    def test_every_command_is_described(self):
        self.assertEqual(self.commands, ["plan", "chunk", "run"])
        for command in self.commands:
            self.assertIn("vorlane " + command, self.rendered)

    def test_every_option_and_paragraph_reads_as_in_the_help(self):
        for args in [("help",)] + [("help", c) for c in self.commands]:
            options, paragraphs = units(help_of(*args))
            if args != ("help",):
                self.assertGreater(len(options), 10)
            for option, text in options:
                with self.subTest(args=args, option=option):
                    self.assertIn(option + " " + text, self.rendered)
            for paragraph in paragraphs:
                # By sentence: the example line of `run` stands apart.
                for sentence in re.split(r"(?<=[.:;])\s", paragraph):
                    with self.subTest(args=args, sentence=sentence[:40]):
                        self.assertIn(sentence, self.rendered)

    def test_synopsis_has_every_usage_line(self):
        for command in self.commands:
            usage = help_of("help", command).split("\n\n")[0]
            for line in usage.splitlines():
                self.assertIn(squeeze(line.replace("Usage:", "")), self.rendered)


if __name__ == "__main__":
    unittest.main()
