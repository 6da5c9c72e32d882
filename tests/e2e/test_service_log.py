"""The service log ./logger.log: line layout, the start entry, one entry per request with its
fields in a fixed order, the entry of a failed start when the port is taken, and rotation."""

import datetime
import glob
import http.client
import json
import os
import re
import unittest

import harness

LINE = re.compile(r"^(?P<time>\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\t(?P<level>debug|info|warn|error|fatal)\t"
                  r"(?P<message>[^\t]*)(?:\t(?P<fields>\{.*\}))?$")
REQUEST_FIELDS = re.compile(r'^\{"status": (?P<status>\d{3}), "method": "(?P<method>[A-Z]+)", '
                            r'"path": "(?P<path>[^"]*)", "errors": "", "cost": (?P<cost>\d+(?:\.\d+)?)\}$')


def parse_line(test, line):
    match = LINE.match(line)
    test.assertIsNotNone(match, "log line does not have the expected layout: %r" % line)
    return match


def assert_recent(test, stamp):
    """The time column is local time, written when the entry was made."""
    when = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S")
    test.assertLess(abs((datetime.datetime.now() - when).total_seconds()), 600, stamp)


class StartEntryTest(harness.ServiceTestCase):
    def test_first_line_is_the_start_entry(self):
        service = self.start_service()
        lines = service.wait_log_lines(1)
        self.assertEqual(len(lines), 1, lines)  # connecting without a request logs nothing
        match = parse_line(self, lines[0])
        self.assertRegex(lines[0], r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\tinfo\t\[logger\] start$")
        assert_recent(self, match.group("time"))
        self.assertTrue(service.log_text().endswith("\n"))

    def test_existing_log_is_appended_to(self):
        old = "2001-02-03 04:05:06\tinfo\t[logger] start\n2001-02-03 04:05:07\tinfo\t/api/config\t{}\n"
        workdir = self.new_workdir()
        with open(os.path.join(workdir, harness.LOG_NAME), "w") as f:
            f.write(old)
        service = self.start_service(workdir=workdir)
        lines = service.wait_log_lines(3)
        self.assertTrue(service.log_text().startswith(old))
        self.assertRegex(lines[2], r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\tinfo\t\[logger\] start$")

    def test_full_log_is_rotated_at_start(self):
        # A log that the start entry would push past the rotation size (1 MiB) is set aside as
        # logger-<time stamp>.log, and the start entry opens a new logger.log.
        workdir = self.new_workdir()
        old = ("x" * 1023 + "\n") * 1024
        with open(os.path.join(workdir, harness.LOG_NAME), "w") as f:
            f.write(old)
        service = self.start_service(workdir=workdir)
        lines = service.wait_log_lines(1)
        self.assertEqual(len(lines), 1, lines[:3])
        self.assertRegex(lines[0], r"\tinfo\t\[logger\] start$")
        backups = glob.glob(os.path.join(workdir, "logger-*.log"))
        self.assertEqual(len(backups), 1, os.listdir(workdir))
        self.assertRegex(os.path.basename(backups[0]), r"^logger-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log$")
        self.assertEqual(harness.read_bytes(backups[0]).decode(), old)


class RequestEntryTest(harness.ServiceTestCase):
    # (method, target, headers, body, expected status); the entry names the path without query.
    REQUESTS = [
        ("GET", "/api/config", {}, None, 200),
        ("POST", "/api/config", {}, '{"autoStart":true}', 200),
        ("POST", "/api/config", {}, "not json", 200),
        ("GET", "/api/config?verbose=1", {}, None, 200),
        ("GET", "/nope", {}, None, 404),
        ("POST", "/api/attach", {}, '{"busid":"1-1"}', 404),
        ("GET", "/api/config", {"Host": "evil.example"}, None, 403),
        ("DELETE", "/api/config", {"Origin": "null"}, None, 403),
    ]

    def test_each_request_adds_one_entry(self):
        service = self.start_service()
        self.assertEqual(len(service.wait_log_lines(1)), 1)
        for number, (method, target, headers, body, expected) in enumerate(self.REQUESTS, start=2):
            with self.subTest(method=method, target=target, headers=headers):
                status, _, _ = service.request(method, target, headers=headers, body=body)
                self.assertEqual(status, expected)
                lines = service.wait_log_lines(number)
                self.assertEqual(len(lines), number, lines[-3:])
                path = target.split("?")[0]
                match = parse_line(self, lines[-1])
                self.assertEqual(match.group("level"), "info")
                self.assertEqual(match.group("message"), path)
                assert_recent(self, match.group("time"))
                fields_text = match.group("fields")
                pieces = REQUEST_FIELDS.match(fields_text or "")
                self.assertIsNotNone(pieces, fields_text)
                self.assertEqual(int(pieces.group("status")), expected)
                self.assertEqual(pieces.group("method"), method)
                self.assertEqual(pieces.group("path"), path)
                pairs = json.loads(fields_text, object_pairs_hook=lambda p: p)
                self.assertEqual([k for k, _ in pairs], ["status", "method", "path", "errors", "cost"])
                fields = dict(pairs)
                self.assertEqual(fields["status"], expected)
                self.assertEqual(fields["errors"], "")
                self.assertIsInstance(fields["cost"], (int, float))
                self.assertGreaterEqual(fields["cost"], 0)
                self.assertLess(fields["cost"], 60)  # seconds, not nanoseconds or milliseconds

    def test_entries_of_a_keep_alive_connection(self):
        service = self.start_service()
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=harness.REQUEST_TIMEOUT)
        self.addCleanup(conn.close)
        for _ in range(3):
            self.assertEqual(harness.request(service.port, "GET", "/api/config", connection=conn)[0], 200)
        lines = service.wait_log_lines(4)
        self.assertEqual(len(lines), 4)
        for line in lines[1:]:
            self.assertEqual(parse_line(self, line).group("message"), "/api/config")

    def test_every_line_has_the_layout(self):
        service = self.start_service()
        for method, target, headers, body, _ in self.REQUESTS:
            service.request(method, target, headers=headers, body=body)
        lines = service.wait_log_lines(1 + len(self.REQUESTS))
        self.assertEqual(len(lines), 1 + len(self.REQUESTS))
        for line in lines:
            with self.subTest(line=line):
                match = parse_line(self, line)
                if match.group("fields"):
                    json.loads(match.group("fields"))


class PortInUseTest(harness.ServiceTestCase):
    def test_taken_port_ends_the_process_with_an_error_entry(self):
        listener, port = harness.occupy_port()
        self.addCleanup(listener.close)
        service, status = self.run_to_exit(args=["-p", str(port)])
        self.assertNotEqual(status, 0)
        stderr = service.stderr()
        self.assertIn("address already in use", stderr.lower())
        self.assertIn("bind", stderr)
        self.assertIn(str(port), stderr)
        lines = service.log_lines()
        self.assertRegex(lines[0], r"\tinfo\t\[logger\] start$")
        errors = [parse_line(self, line) for line in lines if "\terror\t" in line]
        self.assertEqual(len(errors), 1, lines)
        self.assertTrue(errors[0].group("message").startswith("[http] err: "), errors[0].group(0))
        self.assertIn("address already in use", errors[0].group("message").lower())
        # The port still belongs to its owner.
        self.assertEqual(listener.getsockname()[1], port)

    def test_port_out_of_range_ends_the_process(self):
        for port in ("65536", "-1"):
            with self.subTest(port=port):
                service, status = self.run_to_exit(args=["-p", port])
                self.assertNotEqual(status, 0)
                self.assertNotEqual(service.stderr().strip(), "")
                self.assertTrue(any("\terror\t[http] err: " in line for line in service.log_lines()),
                                service.log_lines())


if __name__ == "__main__":
    unittest.main()
