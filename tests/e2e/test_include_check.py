"""The include-order check of CI: it passes a tree that keeps the order and names each include that
breaks it."""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-includes"


def run_check(files):
    """Runs the check over a scratch src/ holding files ({path: text}); returns (exit code, output)."""
    with tempfile.TemporaryDirectory() as scratch:
        src = Path(scratch) / "src"
        for name, text in files.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_text(text)
        done = subprocess.run([sys.executable, str(SCRIPT), str(src)], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr


ORDERED = {
    "app/main.cpp": '#include "api/routes.h"\n#include "utils/text.h"\n',
    "api/routes.h": '#include "events/event_hub.h"\n#include "boxes/box_list.h"\n',
    "boxes/box_list.h": '#include "events/event_hub.h"\n#include "config/store.h"\n',
    "events/event_hub.h": '#include "attach/device_operations.h"\n#include <atomic>\n',
    "config/store.h": '#include "platform/files.h"\n',
    "attach/device_operations.h": '#include "usbip/proto.h"\n#include "logging/logger.h"\n',
    "usbip/proto.h": '#include "utils/byte_order.h"\n',
    "logging/logger.h": '#include "platform/files.h"\n#include "generated.inc"\n',
    "platform/files.h": '#include "utils/text.h"\n',
    "platform/linux/files.cpp": '#include "platform/files.h"\n',
    "utils/text.h": "#pragma once\n",
    "utils/byte_order.h": "#pragma once\n",
}


class IncludeCheck(unittest.TestCase):
    def test_a_tree_in_order_passes(self):
        code, output = run_check(ORDERED)
        self.assertEqual(code, 0, output)

    def test_each_break_of_the_order_is_named(self):
        cases = [
            # (what changes, a line the check must print)
            ({"utils/text.h": '#include "platform/files.h"\n'},
             'src/utils/text.h: includes "platform/files.h", which is above utils/'),
            ({"platform/linux/files.cpp": '#include "attach/device_operations.h"\n'},
             'src/platform/linux/files.cpp: includes "attach/device_operations.h", which is above platform/'),
            ({"boxes/box_list.h": '#include "api/routes.h"\n'},
             'src/boxes/box_list.h: includes "api/routes.h", which is above boxes/'),
            ({"config/store.h": '#include "boxes/box_list.h"\n'},
             "folders include each other: boxes -> config -> boxes"),
            ({"tools/sim.h": "#pragma once\n"}, "src/tools: folder has no place in the layer order"),
            ({"api/routes.h": '#include "tools/sim.h"\n'}, 'src/api/routes.h: includes "tools/sim.h" from outside src/'),
        ]
        for change, expected in cases:
            with self.subTest(expected=expected):
                code, output = run_check({**ORDERED, **change})
                self.assertEqual(code, 1, output)
                self.assertIn(expected, output)


if __name__ == "__main__":
    unittest.main()
