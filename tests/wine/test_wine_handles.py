"""What attacher.exe gets from the Windows build, seen from outside under Wine while a device is
attached through the test driver: the attacher's handles, the log's rotation, the end of an idle
API connection, a new service on the same port after the old one was killed, and a launch that
fails after the attacher was created."""

import os
import re
import shutil
import signal
import socket
import time
import unittest

from wine_driver_case import BOX, WineDriverCase, harness
from boxsim_process import BoxSim  # tests/e2e is on the path through wine_driver_case

# Open API connections while the second attacher starts; each one it inherited would show.
IDLE_CONNECTIONS = 20
# The attacher's own handles may differ by a few from one start to the next (threads, events).
HANDLE_SLACK = 3
ROTATE_AT = 1024 * 1024
# A request's log line holds its path twice: a few of these fill 1 MiB.
LONG_PATH = "/" + "x" * 60000
# The service ends a connection whose next request has not arrived 20 s after the read began;
# the wait for the end is only there to stop a hang.
IDLE_END_WAIT = 90.0
ATTACHER_END_WAIT = 30.0


class AttacherHandlesTest(WineDriverCase):
    def wait_attachers_gone(self):
        deadline = time.monotonic() + ATTACHER_END_WAIT
        while self.attachers_running() and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertEqual(self.attachers_running(), 0)

    def keep_alive_connection(self, service):
        """A connection that has had one answered request and now waits for the next."""
        conn = socket.create_connection(("127.0.0.1", service.port), timeout=60)
        self.addCleanup(conn.close)
        conn.sendall(b"GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += conn.recv(65536)
        head, _, body = answer.partition(b"\r\n\r\n")
        length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
        while len(body) < length:
            body += conn.recv(65536)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        return conn

    def test_a_attacher_holds_only_what_it_is_handed(self):
        work, service = self.start()
        with BoxSim(work, BOX, None, []):
            port = self.attach(service)
            alone = self.handle_count("attacher.exe")
            self.detach(service, port)
            self.wait_attachers_gone()
            for _ in range(IDLE_CONNECTIONS):
                self.keep_alive_connection(service)
            port = self.attach(service)
            crowded = self.handle_count("attacher.exe")
            self.detach(service, port)
        self.assertLessEqual(crowded, alone + HANDLE_SLACK, (alone, crowded))

    def test_b_log_rotates_while_attached(self):
        work, service = self.start()
        with BoxSim(work, BOX, None, []):
            port = self.attach(service)
            for _ in range(12):
                status, _, _ = service.request("GET", LONG_PATH, timeout=60)
                self.assertEqual(status, 404)
            self.assertEqual(self.attachers_running(), 1)
            backups = [name for name in os.listdir(work) if re.fullmatch(r"logger-.+\.log", name)]
            size = os.path.getsize(service.path(harness.LOG_NAME))
            self.detach(service, port)
        self.assertTrue(backups, os.listdir(work))
        self.assertLessEqual(size, ROTATE_AT)

    def test_c_idle_connection_ends_while_attached(self):
        work, service = self.start()
        with BoxSim(work, BOX, None, []):
            conn = self.keep_alive_connection(service)
            port = self.attach(service)
            conn.settimeout(IDLE_END_WAIT)
            try:
                rest = conn.recv(65536)
            except socket.timeout:
                self.fail("the idle connection was still open after %s s" % IDLE_END_WAIT)
            self.assertEqual(rest, b"")
            self.detach(service, port)

    def test_d_new_service_listens_while_the_old_ones_attacher_runs(self):
        work, service = self.start()
        with BoxSim(work, BOX, None, []):
            self.attach(service)
            # The service alone, not its process group: the attacher lives on, as on Windows.
            os.kill(service.process.pid, signal.SIGKILL)
            service.process.wait(timeout=30)
            self.assertEqual(self.attachers_running(), 1)
            _, again = self.start(work, port=service.port)
            self.assertEqual(self.get(again, "/api/config")["code"], 200)
            self.assertEqual([p["busid"] for p in self.get(again, "/api/port")["data"]], ["1-1"])

    def test_e_failed_launch_leaves_no_attacher(self):
        work = self.new_workdir()
        shutil.copy(os.path.join(self.build_dir, "attacher.exe"), work)
        for mode, diagnostic in (("bad-device", "failed to dup hdev: 0x6"),
                                 ("bad-socket", "failed to dup sockfd: 0x6")):
            with self.subTest(mode):
                result = self.helper("launch_attacher.exe", mode, cwd=work, timeout=60)
                self.assertEqual(result.stdout.splitlines(), ["outcome failed"], result.stderr)
                self.assertIn("bramble: info: %s\n" % diagnostic, result.stderr)
                self.assertEqual(self.attachers_running(), 0)


if __name__ == "__main__":
    unittest.main()
