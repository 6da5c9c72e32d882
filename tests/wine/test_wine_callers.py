"""Who may change what, with the Windows build under Wine: without -group every caller may change,
as the front-end has always found; with -group the service tells callers apart by the owner
process of their connection in the system's TCP table, which Wine 8 lists with no owner for every
connection of a Linux program and for a Windows program's until that program has sent on it. An
unknown caller may read; each change it asks for is refused and written to audit.log."""

import json
import os
import pwd
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "e2e"))
import harness  # noqa: E402

# The first start in a new prefix sets the prefix up, which takes a while.
WINE_START_TIMEOUT = 120.0
CHANGE = ("POST", "/api/config", json.dumps({"autoStart": True}))
NO_SUCH_GROUP = "bramble-no-such-group"
# A group every account of the system is in, which LookupAccountNameW resolves under Wine.
EVERYONES_GROUP = "Users"


def refusal(group):
    return {"code": 403,
            "msg": "forbidden: only administrators and members of the group %s may change devices or settings" % group}


class WineCallersTest(harness.ServiceTestCase):
    def setUp(self):
        super().setUp()
        harness.require_tool("wine")
        self.build_dir = os.environ.get("BRAMBLE_BUILD") or os.path.join(harness.REPO, "build-win")
        self.exe = harness.require_file(os.path.join(self.build_dir, "bramble-service.exe"),
                                        "bramble-service.exe in %s" % self.build_dir)
        self.env = self.wine_env()

    def start(self, args=()):
        service = harness.Service(self.new_workdir(), args=args, binary=self.exe, command_prefix=["wine"], env=self.env)
        self.addCleanup(service.stop)
        service.start()
        service.wait_ready(timeout=WINE_START_TIMEOUT)
        return service

    def call(self, service, method, path, body=None):
        """(HTTP status, decoded answer) of a request from this Linux process."""
        headers = {"Content-Type": "application/json"} if body else {}
        status, _, answer = service.request(method, path, headers=headers, body=body, timeout=60)
        return status, json.loads(answer.decode("utf-8"))

    def client(self, service, *args):
        """The Windows command-line client run under Wine in the service's prefix: a caller that is
        a Windows program."""
        client = harness.require_file(os.path.join(self.build_dir, "bramble.exe"), "bramble.exe in the build")
        done = subprocess.run(["wine", client, "--port", str(service.port)] + list(args), env=dict(os.environ, **self.env),
                              capture_output=True, timeout=120)
        return done.returncode, done.stdout.decode("utf-8").replace("\r\n", "\n"), done.stderr.decode("utf-8", "replace")

    def audit_lines(self, service):
        path = service.path("audit.log")
        return harness.read_bytes(path).decode("utf-8").splitlines() if os.path.exists(path) else []

    def wait_audit(self, service, count):
        deadline = time.monotonic() + harness.REQUEST_TIMEOUT
        while len(self.audit_lines(service)) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.audit_lines(service)

    def test_without_a_group_every_caller_may_change(self):
        service = self.start()
        status, answer = self.call(service, *CHANGE)
        self.assertEqual(status, 200, answer)
        self.assertTrue(json.loads(harness.read_bytes(service.path(harness.CONFIG_NAME)))["autoStart"])
        status, whoami = self.call(service, "GET", "/api/whoami")
        self.assertEqual(status, 200)
        self.assertEqual(whoami, {"code": 200, "data": {"user": None, "uid": None, "mayChange": True, "group": None},
                                  "msg": "success"})
        [line] = self.wait_audit(service, 1)
        self.assertRegex(line, r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\tinfo\t\[access\] POST /api/config settings autoStart "
                               r"by an unknown caller: done, code 200$")

    def test_with_a_group_a_linux_caller_is_unknown_and_refused_every_change(self):
        for group in (NO_SUCH_GROUP, EVERYONES_GROUP):
            with self.subTest(group=group):
                service = self.start(["-group", group])
                config_before = harness.read_bytes(service.path(harness.CONFIG_NAME))
                self.assertEqual(self.call(service, *CHANGE), (403, refusal(group)))
                self.assertEqual(harness.read_bytes(service.path(harness.CONFIG_NAME)), config_before)
                # Reads stay open.
                status, config = self.call(service, "GET", "/api/config")
                self.assertEqual((status, config["data"]["autoStart"]), (200, False))
                self.assertEqual(self.call(service, "GET", "/api/whoami"),
                                 (200, {"code": 200, "data": {"user": None, "uid": None, "mayChange": False, "group": group},
                                        "msg": "success"}))
                [line] = self.wait_audit(service, 1)
                self.assertRegex(line, r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\twarn\t\[access\] POST /api/config "
                                       r"settings autoStart by an unknown caller: refused$")
                service.stop()

    def test_with_a_group_a_windows_program_under_wine_is_told_apart_as_far_as_wine_lists_its_socket(self):
        # Wine 8 lists a socket's owner only once the program has sent on it itself (its Unix
        # descriptor then sits in the program's own table, not only in wineserver's). The client
        # sends its request at once, so the service's look-up mostly finds it, as the Wine user,
        # who is an administrator; when the look-up comes first, the client is unknown.
        service = self.start(["-group", NO_SUCH_GROUP])
        code, out, err = self.client(service, "config", "set", "autoStart", "true")
        [line] = self.wait_audit(service, 1)
        saved = json.loads(harness.read_bytes(service.path(harness.CONFIG_NAME)))["autoStart"]
        if line.endswith(" by an unknown caller: refused"):
            self.assertIn("\twarn\t[access] POST /api/config settings autoStart by", line)
            self.assertEqual((code, out, saved), (1, "", False), err)
            self.assertIn(refusal(NO_SUCH_GROUP)["msg"], err)
            return
        user = pwd.getpwuid(os.getuid()).pw_name
        self.assertRegex(line, r"\tinfo\t\[access\] POST /api/config settings autoStart by [^\\ ]+\\%s: done, code 200$"
                         % re.escape(user))
        self.assertEqual((code, saved), (0, True), err)
        self.assertIn("autoStart: true", out)


if __name__ == "__main__":
    unittest.main()
