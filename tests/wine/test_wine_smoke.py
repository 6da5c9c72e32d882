"""Smoke test of the Windows build under Wine: the service starts, answers GET /api/config on
127.0.0.1, creates config.json, writes its start entry to logger.log, saves a change and serves
the web console's files as built in; on a Chinese system the system's texts reach the log as
UTF-8."""

import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "e2e"))
import harness  # noqa: E402

# The first start in a new prefix sets the prefix up, which takes a while.
WINE_START_TIMEOUT = 120.0
LOG_START_LINE = r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\tinfo\t\[logger\] start$"
# Wine takes its system locale from the Unix one, which scripts/install-deps generates. Its ANSI
# code page is then 936 (GBK), and its system messages are Chinese.
CHINESE_LOCALE = "zh_CN.UTF-8"
PIPE_DIAL_PREFIX = "[pipe] dial front err: open %s: " % harness.WINDOWS_PIPE


class WineSmokeTest(harness.ServiceTestCase):
    def setUp(self):
        super().setUp()
        harness.require_tool("wine")
        build_dir = os.environ.get("BRAMBLE_BUILD") or os.path.join(harness.REPO, "build-win")
        self.exe = harness.require_file(os.path.join(build_dir, "bramble-service.exe"),
                                        "bramble-service.exe in %s" % build_dir)
        self.env = self.wine_env()

    def test_service_starts_answers_and_writes_its_files(self):
        service = harness.Service(self.new_workdir(), binary=self.exe, command_prefix=["wine"], env=self.env)
        self.addCleanup(service.stop)
        service.start()
        service.wait_ready(timeout=WINE_START_TIMEOUT)

        status, headers, body = service.request("GET", "/api/config", timeout=60)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("content-type"), harness.JSON_CONTENT_TYPE)
        self.assertEqual(body, b'{"code":200,"data":' + harness.DEFAULT_CONFIG + b',"msg":"success"}')

        self.assertEqual(harness.read_bytes(service.path(harness.CONFIG_NAME)), harness.DEFAULT_CONFIG)

        lines = service.wait_log_lines(2)
        self.assertRegex(lines[0], LOG_START_LINE)
        self.assertRegex(lines[1], r"\tinfo\t/api/config\t\{\"status\": 200, \"method\": \"GET\", ")

        # A change is saved with the same compact form (the file is replaced, not appended to).
        status, _, body = service.request("POST", "/api/config", body='{"autoStart":true,"manualBox":["<tv>"]}',
                                          timeout=60)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["data"]["manualBox"], ["<tv>"])
        self.assertEqual(harness.read_bytes(service.path(harness.CONFIG_NAME)),
                         b'{"autoStart":true,"manualBox":["\\u003ctv\\u003e"],"autoConnectList":null,'
                         b'"autoDisconnectList":null,"connectTimeout":5000000000}')

        # The web console is built into the Windows program too, byte for byte.
        console = os.path.join(harness.REPO, "web", "console")
        for name in sorted(os.listdir(console)):
            path = "/" if name == "index.html" else "/console/" + name
            status, _, body = service.request("GET", path, timeout=60)
            self.assertEqual((status, body), (200, harness.read_bytes(os.path.join(console, name))), path)

        # A foreign Host is refused here too.
        status, _, _ = service.request("GET", "/api/config", headers={"Host": "evil.example"}, timeout=60)
        self.assertEqual(status, 403)

        service.stop()
        self.assertFalse(service.running())

    def test_system_texts_reach_the_log_as_utf8_on_a_chinese_system(self):
        env = dict(self.env, LANG=CHINESE_LOCALE, LC_ALL=CHINESE_LOCALE)
        service = harness.Service(self.new_workdir(), binary=self.exe, command_prefix=["wine"], env=env)
        self.addCleanup(service.stop)
        service.start()
        service.wait_ready(timeout=WINE_START_TIMEOUT)
        # No front-end listens, so the dial fails within a few seconds with the system's text.
        deadline = time.monotonic() + 60
        line = None
        while line is None and time.monotonic() < deadline:
            raw = harness.read_bytes(service.path(harness.LOG_NAME))
            line = next((entry for entry in raw.split(b"\n") if PIPE_DIAL_PREFIX.encode() in entry), None)
            time.sleep(0.2)
        self.assertIsNotNone(line, "no failed dial in the log")
        text = line.decode("utf-8").split(PIPE_DIAL_PREFIX, 1)[1]  # strict: fails on GBK bytes
        self.assertRegex(text, r"[\u4e00-\u9fff]", "not the Chinese system text: %r" % text)
        self.assertNotIn("\r", text)


if __name__ == "__main__":
    unittest.main()
