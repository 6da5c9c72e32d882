"""The table of printable characters that quoting uses, compared with Go's own strconv.IsPrint
over every code point (Go from Debian, which the quoting follows)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD_DIR

GO_PROGRAM = """package main

import (
	"fmt"
	"strconv"
	"unicode"
)

func main() {
	start := rune(-1)
	for r := rune(0); r <= unicode.MaxRune+1; r++ {
		printable := r <= unicode.MaxRune && strconv.IsPrint(r)
		if printable && start < 0 {
			start = r
		} else if !printable && start >= 0 {
			fmt.Printf("%X %X\\n", start, r-1)
			start = -1
		}
	}
}
"""


class PrintableTableTest(unittest.TestCase):
    def test_table_matches_go(self):
        table = os.path.join(BUILD_DIR, "generated", "printable_ranges.inc")
        with open(table, encoding="utf-8") as f:
            ours = [(int(a, 16), int(b, 16)) for a, b in re.findall(r"\{0x([0-9A-F]+), 0x([0-9A-F]+)\}", f.read())]
        go = shutil.which("go")
        self.assertIsNotNone(go, "go is installed by scripts/install-deps")
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "main.go"), "w") as f:
                f.write(GO_PROGRAM)
            env = dict(os.environ, HOME=work, GOCACHE=os.path.join(work, "cache"), GOPATH=os.path.join(work, "gopath"),
                       GO111MODULE="off", GOFLAGS="", GOTOOLCHAIN="local")
            out = subprocess.run([go, "run", "main.go"], cwd=work, env=env, check=True, capture_output=True,
                                 text=True, timeout=240).stdout
        theirs = [tuple(int(x, 16) for x in line.split()) for line in out.splitlines()]
        self.assertGreater(len(theirs), 600)
        self.assertEqual(ours, theirs)


if __name__ == "__main__":
    unittest.main()
