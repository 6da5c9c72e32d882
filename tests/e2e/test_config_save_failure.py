"""A configuration file that cannot be written: each endpoint that changes the configuration
answers code 502 "发生意外错误" instead of success, the failure is logged at error level, reaches
error reporting and is printed on standard output as before, the file keeps its bytes, and the
running service keeps the change in memory."""

import errno
import json
import os
import subprocess
import unittest

import harness
from boxsim_process import BoxSim
from test_error_reporting import Collector, parse_envelope

UP = "127.0.0.2"      # a box whose overview answers, for add_ip
LISTED = "127.0.0.5"  # in manualBox from the start, for del_ip
JSON = "application/json"
NOT_SAVED = '{"code":502,"msg":"发生意外错误"}'.encode("utf-8")
START = {"autoStart": False, "manualBox": [LISTED], "autoConnectList": None, "autoDisconnectList": None,
         "connectTimeout": 5000000000}
LOG_MESSAGE = "[config] save config fail"

# Runs the rest of its command line in a mount namespace of its own, in which the folder named
# first is a read-only bind mount of itself. Root writes through folder permissions, and chattr +i
# needs a file system that keeps the flag; a read-only mount refuses root on any file system, and
# it ends with the namespace, so nothing is left to undo when the process ends.
READ_ONLY_FOLDER = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                    'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"']


def encode(record):
    return json.dumps(record, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


class SaveFailureTest(harness.ServiceTestCase):
    def setUp(self):
        super().setUp()
        harness.require_root("a read-only bind mount")
        for tool in ("unshare", "mount"):
            harness.require_tool(tool)
        self.collector = Collector()
        self.addCleanup(self.collector.close)

    def assert_read_only_for_root(self, folder):
        """The folder refuses root a new file under READ_ONLY_FOLDER, and only there."""
        probe = os.path.join(folder, "probe")
        run = subprocess.run(READ_ONLY_FOLDER + [folder, "touch", probe], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=30, env=dict(os.environ, LC_ALL="C"))
        self.assertNotEqual(run.returncode, 0, run.stderr)
        self.assertIn("Read-only file system", run.stderr)
        self.assertFalse(os.path.exists(probe))

    def test_every_change_answers_the_failure_and_leaves_the_file(self):
        folder = self.new_workdir(config=encode(START), name="read-only")
        config = os.path.join(folder, harness.CONFIG_NAME)
        self.assert_read_only_for_root(folder)
        # (endpoint, body, the members the change sets in memory)
        steps = [
            ("/api/config", {"autoStart": True, "autoDisconnectList": [LISTED + ":1-9"]},
             {"autoStart": True, "autoDisconnectList": [LISTED + ":1-9"]}),
            ("/api/add_ip", {"remoteIp": UP}, {"manualBox": [LISTED, UP]}),
            ("/api/del_ip", {"remoteIp": LISTED}, {"manualBox": [UP]}),
            ("/api/set_device_auto", {"remoteIp": UP, "busid": "1-1", "autoConnect": True},
             {"autoConnectList": [UP + ":1-1"]}),
        ]
        expected = dict(START)
        with BoxSim(self.new_workdir(name="box"), UP, faults=["--web"]):
            service = self.start_service(args=["-c", config], command_prefix=READ_ONLY_FOLDER + [folder],
                                         env={"SENTRY_DSN": self.collector.dsn()})
            status, _, body = service.request("GET", "/api/config")
            self.assertEqual((status, body), (200, b'{"code":200,"data":' + encode(START) + b',"msg":"success"}'))
            for path, body, changes in steps:
                with self.subTest(path):
                    status, _, answer = service.request("POST", path, {"Content-Type": JSON}, json.dumps(body))
                    self.assertEqual((status, answer), (200, NOT_SAVED))
                    self.assertEqual(harness.read_bytes(config), encode(START))
                    # The change happened; only the file lags.
                    expected.update(changes)
                    _, _, answer = service.get_json("/api/config")
                    self.assertEqual(answer["data"], expected)
        self.assertEqual(sorted(os.listdir(folder)), [harness.CONFIG_NAME])

        failure = "open %s.tmp: %s" % (config, os.strerror(errno.EROFS))
        # Every entry of the store, after its time stamp.
        entries = [line.split("\t", 1)[1] for line in service.log_lines() if "\t[config] " in line]
        self.assertEqual(entries, ["error\t%s\t{\"err\": %s}" % (LOG_MESSAGE, json.dumps(failure))] * len(steps))
        # The line earlier versions printed, byte for byte.
        self.assertEqual(service.stdout(), ("save config fail %s\n" % failure) * len(steps))

        def reported():
            events = [parse_envelope(self, post["body"])[2] for post in self.collector.posts()]
            return [event for event in events if event.get("message", {}).get("formatted") == LOG_MESSAGE]

        events = harness.wait_for("the save failures' events", lambda: len(reported()) >= len(steps) and reported(),
                                  harness.REQUEST_TIMEOUT)
        self.assertEqual([(event["level"], event["extra"]) for event in events],
                         [("error", {"err": failure})] * len(steps))


if __name__ == "__main__":
    unittest.main()
