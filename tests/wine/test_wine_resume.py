"""The resume watch of the Windows build under Wine: its hidden top-level window calls onResume once
for each resume, whatever mix of the system's power notices brings it, whether the notices are sent
to it or broadcast to every top-level window; an exception from onResume ends the watch with its
text; without a display driver the watch reports that it has no window."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "e2e"))
import harness  # noqa: E402

# The first start in a new prefix sets the prefix up, which takes a while.
WINE_TIMEOUT = 180
DRIVERS_KEY = r"HKCU\Software\Wine\Drivers"
# Wine's display driver that needs no X server; without one Wine makes no top-level windows.
NULL_DISPLAY = "null"
# A driver that cannot load here: the tests run with no X server.
NO_DISPLAY = "x11"

# (what, notices, onResume's calls after each notice)
DIRECT_CASES = [
    ("a resume the PC woke up for by itself", ["automatic"], [1]),
    ("a resume a user woke up the PC for", ["automatic", "resumesuspend"], [1, 1]),
    ("a suspend alone", ["suspend"], [0]),
    ("two resumes, each woken by a user",
     ["automatic", "resumesuspend", "suspend", "automatic", "resumesuspend"], [1, 1, 1, 2, 2]),
    ("a user at the console long after the resume", ["suspend", "automatic", "resumesuspend"], [0, 1, 1]),
    ("a resume that brings only the user's notice", ["suspend", "resumesuspend"], [0, 1]),
    ("registration and broadcast both deliver each notice",
     ["suspend", "suspend", "automatic", "automatic", "resumesuspend", "resumesuspend"], [0, 0, 1, 1, 1, 1]),
]


class WineResumeWatchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_tool("wine")
        build_dir = os.environ.get("BRAMBLE_BUILD") or os.path.join(harness.REPO, "build-win")
        cls.probe = harness.require_file(os.path.join(build_dir, "tests", "resume_watch_probe.exe"),
                                         "resume_watch_probe.exe in %s" % build_dir)
        cls.root = tempfile.mkdtemp(prefix="bramble-wine-resume-", dir=os.environ.get("BRAMBLE_SCRATCH"))
        # A prefix of this test's own: the display driver is set in it.
        cls.env = dict(os.environ, WINEPREFIX=os.path.join(cls.root, "wineprefix"),
                       WINEDEBUG=os.environ.get("WINEDEBUG", "-all"))
        cls.env.pop("DISPLAY", None)
        cls.env.pop("WAYLAND_DISPLAY", None)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=cls.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)
        shutil.rmtree(cls.root, ignore_errors=True)

    def use_display_driver(self, driver):
        result = subprocess.run(["wine", "reg", "add", DRIVERS_KEY, "/v", "Graphics", "/d", driver, "/f"],
                                env=self.env, capture_output=True, text=True, timeout=WINE_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)

    def probe_lines(self, *args):
        result = subprocess.run(["wine", self.probe] + list(args), env=self.env, capture_output=True, text=True,
                                timeout=WINE_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.splitlines()

    def run_notices(self, options, notices):
        """The probe's report on its window, then (answer, calls) after each notice; checks that the
        watch then ended normally and took its window with it."""
        lines = self.probe_lines(*(options + notices))
        self.assertEqual(len(lines), len(notices) + 3, lines)
        self.assertEqual(lines[0], "window top-level hidden")
        self.assertEqual(lines[-2:], ["ended ", "window gone"])
        steps = [line.split() for line in lines[1:-2]]
        self.assertEqual([step[0] for step in steps], notices)
        return [(int(answer), int(calls)) for _, answer, calls in steps]

    def test_one_call_per_resume_for_notices_sent_to_the_window(self):
        self.use_display_driver(NULL_DISPLAY)
        for what, notices, calls in DIRECT_CASES:
            with self.subTest(what):
                steps = self.run_notices([], notices)
                self.assertEqual([step[1] for step in steps], calls)
                self.assertEqual([step[0] for step in steps], [1] * len(notices))

    def test_broadcast_notices_reach_the_window(self):
        # A message-only window would see none of these.
        self.use_display_driver(NULL_DISPLAY)
        steps = self.run_notices(["--broadcast"], ["suspend", "automatic", "resumesuspend", "suspend", "automatic"])
        self.assertEqual([step[1] for step in steps], [0, 1, 1, 1, 2])

    def test_exception_from_on_resume_ends_the_watch_with_its_text(self):
        self.use_display_driver(NULL_DISPLAY)
        lines = self.probe_lines("--throw", "automatic", "automatic")
        # The watch ends after the first call. The second notice may still find the window, until
        # the watch has taken it down, or find none; either way it calls nothing.
        self.assertEqual(len(lines), 5, lines)
        self.assertEqual(lines[:2], ["window top-level hidden", "automatic 1 1"])
        self.assertIn(lines[2], ["automatic 0 1", "automatic 1 1"])
        self.assertEqual(lines[3:], ["ended onResume: resume check failed", "window gone"])

    def test_without_a_display_driver_the_watch_reports_no_window(self):
        self.use_display_driver(NO_DISPLAY)
        lines = self.probe_lines("automatic")
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], r"^ended CreateWindowEx BrambleResumeWatchWindow: .+")
        self.assertEqual(lines[1], "window gone")


if __name__ == "__main__":
    unittest.main()
