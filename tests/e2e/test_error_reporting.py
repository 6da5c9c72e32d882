"""Error reporting through SENTRY_DSN: the error entry of a failed start arrives at a local
collector as an event envelope before the process ends, the DSN key stays out of every output,
and a malformed DSN stops the start."""

import json
import os
import re
import socket
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import harness

KEY = "5f3a9c0e7b1d4e2fa6c8b0d1e3f5a7c9"
PROJECT = "42"


class CollectorHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        # Recorded before the answer goes out: once the service has its answer, the record exists.
        self.server.record(self.path, dict(self.headers.items()), body)
        answer = b'{"id":"0"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


class Collector(ThreadingHTTPServer):
    """A Sentry-kind collector on 127.0.0.1 that keeps every POST it receives."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), CollectorHandler)
        self.received = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def record(self, path, headers, body):
        with self.lock:
            self.received.append({"path": path, "headers": headers, "body": body})

    def posts(self):
        with self.lock:
            return list(self.received)

    def dsn(self, key=KEY):
        return "http://%s@127.0.0.1:%d/%s" % (key, self.server_address[1], PROJECT)

    def close(self):
        self.shutdown()
        self.server_close()


def parse_envelope(test, body):
    """(envelope header, item header, event) of an envelope holding one event item."""
    header_line, rest = body.split(b"\n", 1)
    item_line, rest = rest.split(b"\n", 1)
    header = json.loads(header_line)
    item = json.loads(item_line)
    test.assertEqual(item.get("type"), "event", item)
    length = item.get("length")
    test.assertIsInstance(length, int)
    payload = rest[:length]
    test.assertEqual(len(payload), length)
    test.assertIn(rest[length:], (b"", b"\n"))
    return header, item, json.loads(payload)


class ReportingTestCase(harness.ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.collector = Collector()
        self.addCleanup(self.collector.close)

    def fail_to_start(self, dsn=None):
        """Starts the service on a taken port with reporting on; returns (service, exit status)."""
        listener, port = harness.occupy_port()
        self.addCleanup(listener.close)
        return self.run_to_exit(args=["-p", str(port)], env={"SENTRY_DSN": dsn or self.collector.dsn()},
                                timeout=harness.EXIT_TIMEOUT + 5)

    def serving_failure_events(self):
        events = []
        for post in self.collector.posts():
            header, _, event = parse_envelope(self, post["body"])
            if str(event.get("message", {}).get("formatted", "")).startswith("[http] err: "):
                events.append((post, header, event))
        return events


class ServingFailureReportTest(ReportingTestCase):
    def test_error_entry_arrives_as_an_event_before_exit(self):
        service, status = self.fail_to_start()
        self.assertNotEqual(status, 0)
        events = self.serving_failure_events()
        self.assertEqual(len(events), 1, self.collector.posts())
        post, header, event = events[0]
        self.assertEqual(post["path"], "/api/%s/envelope/" % PROJECT)
        auth = {k.lower(): v for k, v in post["headers"].items()}.get("x-sentry-auth", "")
        self.assertIn("sentry_key=%s" % KEY, auth)
        self.assertEqual(event["level"], "error")
        self.assertEqual(event["tags"]["component"], "system")
        self.assertIn("address already in use", event["message"]["formatted"].lower())
        self.assertEqual(header.get("event_id"), event.get("event_id"))
        # The same entry is in the log.
        self.assertIn("\terror\t" + event["message"]["formatted"], service.log_text())

    def test_event_carries_the_breadcrumbs_logged_since_reporting_started(self):
        # Reporting is attached to the service logger right after the start entry is written,
        # and a taken port ends the start before anything else is logged but the front-end
        # channel's first dial, which starts just before and may fail first (no front-end here),
        # so the event carries a breadcrumb list without the start entry and without the error
        # entry itself.
        service, status = self.fail_to_start()
        self.assertNotEqual(status, 0)
        events = self.serving_failure_events()
        self.assertEqual(len(events), 1, self.collector.posts())
        event = events[0][2]
        dialing = service.pipe_dialing_message()
        breadcrumbs = event["breadcrumbs"]["values"]
        self.assertEqual([b for b in breadcrumbs if b["message"] != dialing], [])
        self.assertLessEqual(len(breadcrumbs), 1, breadcrumbs)

    def test_dsn_forms_reach_the_collector(self):
        port = self.collector.server_address[1]
        secret = "0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a"
        cases = [
            # (DSN, path the envelope is posted to)
            ("http://%s@127.0.0.1:%d/42" % (KEY, port), "/api/42/envelope/"),
            ("http://%s:%s@127.0.0.1:%d/42" % (KEY, secret, port), "/api/42/envelope/"),
            ("http://%s@127.0.0.1:%d/collect/v1/42" % (KEY, port), "/collect/v1/api/42/envelope/"),
            ("http://%s@localhost:%d/7" % (KEY, port), "/api/7/envelope/"),
        ]
        for dsn, path in cases:
            with self.subTest(path=path, dsn=dsn.replace(KEY, "KEY").replace(secret, "SECRET")):
                before = len(self.collector.posts())
                service, status = self.fail_to_start(dsn)
                self.assertNotEqual(status, 0)
                posts = self.collector.posts()[before:]
                self.assertEqual([p["path"] for p in posts], [path])
                auth = {k.lower(): v for k, v in posts[0]["headers"].items()}.get("x-sentry-auth", "")
                self.assertIn("sentry_key=%s" % KEY, auth)
                _, _, event = parse_envelope(self, posts[0]["body"])
                self.assertTrue(event["message"]["formatted"].startswith("[http] err: "))
                for name in (harness.LOG_NAME, "stdout.txt", "stderr.txt"):
                    text = harness.read_bytes(service.path(name))
                    self.assertNotIn(KEY.encode(), text, name)
                    self.assertNotIn(secret.encode(), text, name)

    def test_unreachable_collector_does_not_keep_the_process_alive(self):
        # Nothing listens at the DSN's port: the report is lost, the failure still ends the process.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            dead_port = s.getsockname()[1]
        service, status = self.fail_to_start("http://%s@127.0.0.1:%d/%s" % (KEY, dead_port, PROJECT))
        self.assertNotEqual(status, 0)
        self.assertIn("address already in use", service.stderr().lower())

    def test_silent_collector_does_not_keep_the_process_alive(self):
        # The collector accepts the connection and never answers; the process still ends.
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        service, status = self.fail_to_start("http://%s@127.0.0.1:%d/%s" % (KEY, silent.getsockname()[1], PROJECT))
        self.assertNotEqual(status, 0)
        self.assertIn("address already in use", service.stderr().lower())


class ReportingServiceTest(ReportingTestCase):
    def test_service_serves_normally_with_reporting_on(self):
        service = self.start_service(env={"SENTRY_DSN": self.collector.dsn()})
        self.assertEqual(service.request("GET", "/api/config")[0], 200)
        self.assertEqual(service.request("GET", "/nope")[0], 404)
        self.assertEqual(len(service.wait_log_lines(3)), 3)
        # Info entries are no events.
        self.assertEqual(self.collector.posts(), [])


class SecretKeyTest(ReportingTestCase):
    def assert_key_absent(self, service):
        for name in (harness.LOG_NAME, "stdout.txt", "stderr.txt", harness.CONFIG_NAME):
            path = service.path(name)
            if os.path.exists(path):
                self.assertNotIn(KEY.encode(), harness.read_bytes(path), name)

    def test_key_stays_out_of_log_and_output_after_a_failure(self):
        service, _ = self.fail_to_start()
        self.assertNotEqual(self.collector.posts(), [])  # the failure was reported with the key ...
        self.assert_key_absent(service)  # ... and only there

    def test_key_stays_out_of_log_and_output_while_serving(self):
        service = self.start_service(env={"SENTRY_DSN": self.collector.dsn()})
        service.request("GET", "/api/config", headers={"Authorization": "Bearer " + KEY})
        service.request("POST", "/api/config", body="{")
        self.assertEqual(len(service.wait_log_lines(3)), 3)
        service.stop()
        self.assert_key_absent(service)


class MalformedDsnTest(harness.ServiceTestCase):
    CASES = [
        ("not a URL", "not a dsn"),
        ("no key", "http://127.0.0.1/42"),
        ("empty key", "http://@127.0.0.1:9/42"),
        ("no project", "http://%s@127.0.0.1:9" % KEY),
        ("unknown scheme", "ftp://%s@127.0.0.1:9/42" % KEY),
        ("bad port", "http://%s@127.0.0.1:port/42" % KEY),
    ]
    CONSOLE_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} sentry\.Init: invalid DSN: [^\n]*\n$")

    def test_malformed_dsn_ends_the_start(self):
        for label, dsn in self.CASES:
            with self.subTest(label, dsn=dsn):
                service = self.start_service(env={"SENTRY_DSN": dsn}, ready=False)
                status, served = service.wait_exit_without_serving()
                self.assertEqual(status, 1)
                self.assertFalse(served)
                stderr = service.stderr()
                self.assertRegex(stderr, self.CONSOLE_LINE)
                self.assertNotIn(KEY, stderr)
                self.assertNotIn(KEY, service.stdout())

    def test_empty_dsn_means_no_reporting(self):
        service = self.start_service(env={"SENTRY_DSN": ""})
        self.assertEqual(service.request("GET", "/api/config")[0], 200)
        self.assertEqual(harness.without_native_diagnostics(service.stderr()), "")


if __name__ == "__main__":
    unittest.main()
