"""The front-end channel of the Windows build under Wine: frontend-double.exe serves
\\\\.\\pipe\\bramble-pipe, bramble-service.exe dials it, sends the ready event about 2 s after its
start, and prints what the front-end writes on its standard output."""

import os
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "e2e"))
import harness  # noqa: E402

# The first start in a new prefix sets the prefix up, which takes a while.
WINE_START_TIMEOUT = 120.0
# How long the double serves at most; the test stops it earlier.
DOUBLE_LIFETIME_S = 240
RECORD_NAME = "frames.txt"

READY_BODY = (b'{"sender":"backend","receiver":"front","cmd":"event","params":null,'
              b'"data":{"data":{},"event":"TOPIC_PROGRAM_READY"},"id":""}')
READY_PREFIX = b"\x00\x00\x00\x7c"  # 124, big-endian


def frame(body):
    return struct.pack(">I", len(body)) + body


def only_loopback():
    """Whether this process sits in a network namespace whose only interface is loopback."""
    return [name for _, name in socket.if_nameindex()] == ["lo"]


class FrontendDouble:
    """frontend-double.exe under Wine, in a folder of its own; its record is read while it runs."""

    def __init__(self, exe, workdir, env, to_send=b""):
        self.workdir = workdir
        self.record_path = os.path.join(workdir, RECORD_NAME)
        command = ["wine", exe, RECORD_NAME, str(DOUBLE_LIFETIME_S)]
        if to_send:
            command.append(to_send.hex())
        with open(os.path.join(workdir, "double-stdout.txt"), "wb") as out, \
                open(os.path.join(workdir, "double-stderr.txt"), "wb") as err:
            self.process = subprocess.Popen(command, cwd=workdir, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=err, start_new_session=True)

    def lines(self):
        if not os.path.exists(self.record_path):
            return []
        with open(self.record_path, "rb") as f:
            return f.read().decode("ascii").splitlines()

    def wait_line(self, predicate, timeout, what):
        """The record's lines once one of them satisfies predicate; AssertionError after timeout."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines()
            if any(predicate(line) for line in lines):
                return lines
            if time.monotonic() > deadline:
                raise AssertionError("the front-end double did not record %s within %s s; record: %r"
                                     % (what, timeout, lines))
            time.sleep(0.02)

    def frames(self):
        """(ms since the service connected, frame bytes) of each whole frame received."""
        out = []
        for line in self.lines():
            if line.startswith("frame "):
                _, ms, size, data = line.split(" ")
                data = bytes.fromhex(data)
                assert len(data) == 4 + int(size), line
                out.append((int(ms), data))
        return out

    def stop(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait(timeout=30)


class PipeFrontendTest(harness.ServiceTestCase):
    def setUp(self):
        super().setUp()
        harness.require_tool("wine")
        if not only_loopback():
            # The service broadcasts discovery on every interface it finds.
            harness.missing("not inside a loopback-only network namespace (run through scripts/run-tests)")
        build_dir = os.environ.get("BRAMBLE_BUILD") or os.path.join(harness.REPO, "build-win")
        self.service_exe = harness.require_file(os.path.join(build_dir, "bramble-service.exe"), "bramble-service.exe")
        self.double_exe = harness.require_file(os.path.join(build_dir, "frontend-double.exe"), "frontend-double.exe")
        self.env = self.wine_env()

    def start_double(self, to_send=b""):
        double = FrontendDouble(self.double_exe, self.new_workdir(name="double"), dict(os.environ, **self.env), to_send)
        self.addCleanup(double.stop)
        double.wait_line(lambda line: line == "listening", WINE_START_TIMEOUT, "that it listens")
        return double

    def start_service(self):
        service = harness.Service(self.new_workdir(), binary=self.service_exe, command_prefix=["wine"], env=self.env)
        self.addCleanup(service.stop)
        service.start()
        return service

    def wait_stdout(self, service, text, timeout):
        deadline = time.monotonic() + timeout
        while text not in service.stdout():
            if time.monotonic() > deadline or not service.running():
                raise AssertionError("no %r on the service's stdout; stdout %r, stderr %r"
                                     % (text, service.stdout(), service.stderr()))
            time.sleep(0.02)

    def test_ready_event_arrives_once_about_two_seconds_after_start(self):
        double = self.start_double()
        started = time.monotonic()
        service = self.start_service()
        double.wait_line(lambda line: line.startswith("frame "), 60, "a frame")
        seen = time.monotonic()

        self.assertEqual(double.lines()[:2], ["listening", "connected"])
        ms, data = double.frames()[0]
        self.assertEqual(data[:4], READY_PREFIX)
        self.assertEqual(data, frame(READY_BODY))
        # The service cannot send before 2 s have passed since it was started here; it dials at
        # once, so on the double's clock the frame follows the connection by about 2 s.
        self.assertGreaterEqual(seen - started, 2.0)
        self.assertGreaterEqual(ms, 1500)
        self.assertLessEqual(ms, 3500)

        # Nothing else comes: no second ready event, and no other event in this quiet namespace.
        time.sleep(4.0)
        self.assertTrue(service.running(), service.stderr())
        self.assertEqual(double.lines(), ["listening", "connected", "frame %d 124 %s" % (ms, frame(READY_BODY).hex())])

        # The service's end closing reaches the double as the end of the stream.
        service.stop()
        lines = double.wait_line(lambda line: line.startswith("eof "), 30, "the end of the stream")
        self.assertEqual(len(lines), 4, lines)

    def test_frames_from_the_front_end_are_printed_on_stdout(self):
        first = (b'{"sender":"front","receiver":"backend","cmd":"hello","params":{"a":[1,2]},'
                 b'"data":{"n":1},"id":"42","ret":{"ok":true}}')
        # Members the packet does not have are ignored; the text is UTF-8.
        second = '{"cmd":"读","data":"数据","extra":7}'.encode("utf-8")
        double = self.start_double(to_send=frame(first) + frame(second))
        service = self.start_service()
        double.wait_line(lambda line: line.startswith("sent "), 60, "the sent frames")
        self.wait_stdout(service, "Cmd:读", 30)

        self.assertEqual(double.lines()[:3], ["listening", "connected", "sent %d" % (8 + len(first) + len(second))])
        expected = ("bufSize: %d\n" % len(first) +
                    'buf: {Sender:front Receiver:backend Cmd:hello Params:{"a":[1,2]} Data:{"n":1} Id:42 Ret:{"ok":true}}\n' +
                    "bufSize: %d\n" % len(second) +
                    'buf: {Sender: Receiver: Cmd:读 Params:null Data:"数据" Id: Ret:null}\n')
        self.assertEqual(service.stdout(), expected)
        # The ready event still reaches the double on the same connection.
        double.wait_line(lambda line: line.startswith("frame "), 30, "the ready event")
        self.assertEqual([data for _, data in double.frames()], [frame(READY_BODY)])


if __name__ == "__main__":
    unittest.main()
