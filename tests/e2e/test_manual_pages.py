"""The manual pages (docs/man, in scdoc, which the Debian package's build turns into man pages)
name every option, command, argument and environment variable that the programs' own usage texts
list, so that the two cannot drift apart."""

import os
import re
import subprocess
import unittest

import harness

MAN_DIR = os.path.join(harness.REPO, "docs", "man")
CLIENT = os.path.join(harness.BUILD_DIR, "bramble")


def usage(command, scratch):
    """What the program prints for its usage (either stream: the service writes it on standard
    error, as Go's flag package does); it must exit 0."""
    done = subprocess.run(command, cwd=scratch, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=harness.EXIT_TIMEOUT)
    if done.returncode != 0:
        raise AssertionError("%s exited with %d: %s" % (command, done.returncode, done.stderr))
    return done.stdout + done.stderr


def section(text, title):
    """The lines of a CLI11 usage section ("Options:", "Subcommands:", ...), up to the blank line."""
    found = re.search(r"^%s:\n((?:.+\n?)*)" % re.escape(title), text, re.M)
    return found.group(1).splitlines() if found else []


def client_mentions(command, scratch):
    """Every option, argument, environment variable and subcommand that bramble's usage texts list,
    from its own --help and, recursively, each subcommand's: (kind, name) pairs."""
    text = usage([CLIENT] + command + ["--help"], scratch)
    mentions = set()
    for line in section(text, "Options"):
        head = re.match(r"^\s+(-[^\s]+)", line)
        if head:
            mentions.update(("option", name) for name in head.group(1).split(","))
        mentions.update(("environment", name) for name in re.findall(r"\(Env:(\w+)\)", line))
    for line in section(text, "Positionals"):
        head = re.match(r"^\s+([A-Z]\w*)\s", line)
        if head:
            mentions.add(("argument", head.group(1)))
    for line in section(text, "Subcommands"):
        head = re.match(r"^\s+([a-z][\w-]*)\s", line)
        if head:
            mentions.add(("command", head.group(1)))
            mentions |= client_mentions(command + [head.group(1)], scratch)
    return mentions


def service_mentions(scratch):
    """Every option of bramble-service's usage text ("  -c string", "  -reconnect")."""
    text = usage([harness.service_binary(), "--help"], scratch)
    return {("option", name) for name in re.findall(r"^  (-[\w-]+)", text, re.M)}


# How the scdoc source writes each kind: options, commands and variables in bold, arguments
# underlined.
MARKUP = {"option": "*%s*", "command": "*%s*", "environment": "*%s*", "argument": "_%s_"}


def missing_from(page, mentions):
    with open(os.path.join(MAN_DIR, page), encoding="utf-8") as source:
        text = source.read()
    return sorted("%s %s" % (kind, name) for kind, name in mentions if MARKUP[kind] % name not in text)


class ManualPagesTest(harness.ServiceTestCase):
    # (page, what its program's usage texts list, some of what they must list, so that a usage text
    # this test no longer reads cannot pass)
    def cases(self):
        harness.require_file(CLIENT, "bramble client in the build")
        return [
            ("bramble-service.8.scd", service_mentions(self.scratch), {("option", "-c"), ("option", "-reconnect")}),
            ("bramble.1.scd", client_mentions([], self.scratch),
             {("option", "--port"), ("option", "--help"), ("environment", "BRAMBLE_PORT"), ("command", "attach"),
              ("command", "set"), ("option", "--port-number"), ("argument", "BUSID")}),
        ]

    def test_every_option_of_the_usage_is_in_the_manual_page(self):
        for page, mentions, expected in self.cases():
            with self.subTest(page=page):
                self.assertLessEqual(expected, mentions)
                self.assertEqual(missing_from(page, mentions), [])

    def test_a_page_without_an_option_is_caught(self):
        # The check itself: a page that lacks what the usage lists is reported.
        self.assertEqual(missing_from("bramble.1.scd", {("option", "--no-such-option")}), ["option --no-such-option"])


if __name__ == "__main__":
    unittest.main()
