"""The command-line client (build/bramble) against the running service, the box simulator and the
driver emulator, inside the test's network namespace: each command, its tables and --json output,
the exit statuses 0 (done), 1 (refused), 2 (usage) and 3 (service not running), and the spinner
of an attach on a terminal."""

import json
import os
import pty
import shutil
import socket
import subprocess
import threading
import time
import unicodedata
import unittest

from boxsim_process import SAMPLE_DEVICES, BoxSim
from harness import BUILD_DIR, REQUEST_TIMEOUT, ServiceTestCase, free_port, require_file
from vhci_process import VhciEmu

CLIENT = os.path.join(BUILD_DIR, "bramble")
ATTACHER = os.path.join(BUILD_DIR, "attacher")
BOX = "127.0.0.3"
SLOW_BOX = "127.0.0.5"
OTHER_BOX = "127.0.0.4"
CHINESE_NAME = "中文键盘"
BOX_OBJECT = {"hostname": "lab-box", "hardware": "HW-CLI", "software": "2.1.110",
              "cloud": {"enable": True, "server": "cloud.example.org", "username": "SN-CLI"},
              "ping": {"hostname": "lab-box", "hardware": "HW-CLI", "software": "2.1.110", "token": "t1"}}
NOT_RUNNING = "the bramble service is not running"
SYSTEMD_START = "Where it is installed as a system service: systemctl start bramble"


def devices():
    """The sample devices, with a Chinese product name on 1-2 and 2-1 in use by another computer."""
    with open(SAMPLE_DEVICES) as f:
        listed = json.load(f)["devices"]
    by_busid = {d["busId"]: d for d in listed}
    by_busid["1-2"]["product"] = CHINESE_NAME
    by_busid["2-1"].update(status=2, clientHost="192.168.9.9")
    return listed


def width(text):
    """Columns text takes on a terminal."""
    return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1
               for c in text)


def column_of(line, cell):
    """The display column where cell begins on line."""
    return width(line[:line.index(cell)])


class NeedsClient:
    """Ends the class by harness.missing() when the build has no client."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_file(CLIENT, "bramble client in the build")


class CliTest(NeedsClient, ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.work = self.new_workdir(config=json.dumps({"manualBox": [BOX], "autoDisconnectList": [BOX + ":2-1"]}))
        shutil.copy(ATTACHER, os.path.join(self.work, "attacher"))
        self.emulator = VhciEmu(self.work).__enter__()
        self.addCleanup(self.emulator.__exit__, None, None, None)
        self.box = BoxSim(self.work, BOX, devices(), ["--web", "--udp", "--import", "1-2=busy"], box=BOX_OBJECT)
        self.box.__enter__()
        self.addCleanup(self.box.__exit__, None, None, None)
        self.service = self.start_service(workdir=self.work, env={"BRAMBLE_VHCI_SOCKET": self.emulator.socket})

    def run_client(self, *args, env=None, port=True):
        """(exit status, standard output, standard error) of the client with args."""
        command = [CLIENT] + (["--port", str(self.service.port)] if port else []) + list(args)
        environment = dict(os.environ)
        environment.pop("BRAMBLE_PORT", None)
        environment.update(env or {})
        done = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=REQUEST_TIMEOUT * 6)
        return done.returncode, done.stdout, done.stderr

    def ok(self, *args):
        """Standard output of a run that must succeed."""
        code, out, err = self.run_client(*args)
        self.assertEqual((code, err), (0, ""), args)
        return out

    def assertFits(self, table):
        for line in table.splitlines():
            self.assertLessEqual(width(line), 80, line)

    def wait_discovery(self):
        """Waits until the service's first discovery pass, which gives the box its name, is over."""
        deadline = time.monotonic() + 20
        while "\tudp finished" not in self.service.log_text() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn("\tudp finished", self.service.log_text())

    def test_boxes_and_devices_as_tables_and_as_json(self):
        self.wait_discovery()
        table = self.ok("boxes")
        self.assertFits(table)
        header, row = table.splitlines()
        self.assertEqual(header.split(), ["ADDRESS", "NAME", "SERIAL", "SOFTWARE", "ONLINE", "DEVICES"])
        self.assertEqual(row.split(), [BOX, "lab-box", "SN-CLI", "2.1.110", "yes", "3"])
        boxes = json.loads(self.ok("boxes", "--json"))
        self.assertEqual(list(boxes), [BOX])
        self.assertEqual(len(boxes[BOX]["usbList"]), 3)

        table = self.ok("devices")
        self.assertFits(table)
        lines = table.splitlines()
        self.assertEqual(lines[0].split(), ["BOX", "BUSID", "ID", "NAME", "SPEED", "STATE", "AUTO"])
        # (bus id, id, name, speed, state, marks)
        expected = [("1-1", "0781:5567", "Cruzer Blade", "480M", "free", ""),
                    ("1-2", "046d:c31c", CHINESE_NAME, "1.5M", "free", ""),
                    ("2-1", "0403:6001", None, "12M", "in use by 192.168.9.9", "disc")]
        state_column = column_of(lines[0], "STATE")
        for line, (busid, ids, name, speed, state, marks) in zip(lines[1:], expected):
            with self.subTest(busid=busid):
                self.assertTrue(line.startswith(BOX), line)
                for cell in (busid, ids, name, speed):
                    if cell:
                        self.assertIn(cell, line)
                self.assertEqual(column_of(line, state), state_column, table)
                self.assertEqual(line.split()[-1], marks or state.split()[-1], line)
        self.assertEqual(len(lines), 4)
        listed = json.loads(self.ok("devices", BOX, "--json"))
        self.assertEqual([(d["busid"], d["IProduct"], d["autoDisconnect"]) for d in listed],
                         [("1-1", "Cruzer Blade", False), ("1-2", CHINESE_NAME, False),
                          ("2-1", devices()[2]["product"], True)])

    def test_attach_ports_detach_and_release(self):
        self.assertEqual(self.ok("ports"), "no device is attached here\n")
        self.assertEqual(json.loads(self.ok("ports", "--json")), [])
        out = self.ok("attach", BOX, "1-1")
        self.assertNotIn("\r", out)  # no spinner without a terminal
        [port] = json.loads(self.ok("ports", "--json"))
        number = str(int(port["port"]))
        self.assertEqual(out, "attached 1-1 of %s on port %s\n" % (BOX, number))
        ports = self.ok("ports").splitlines()
        self.assertEqual(ports[0].split(), ["PORT", "BOX", "BUSID", "ID", "SPEED", "PRODUCT"])
        self.assertEqual(ports[1].split()[:5], [number, BOX, "1-1", "0781:5567", "480M"])
        self.assertIn("attached here, port %s" % number, self.ok("devices", BOX))
        self.assertEqual(self.ok("detach", BOX, "1-1"), "detached 1-1 of %s from port %s\n" % (BOX, number))
        self.assertEqual(json.loads(self.ok("ports", "--json")), [])

        attached = json.loads(self.ok("attach", BOX, "1-1", "--json"))
        self.assertEqual((attached["host"], attached["busid"]), (BOX, "1-1"))
        self.assertEqual(self.ok("detach", BOX, "1-1", "--port-number", attached["port"]),
                         "detached 1-1 of %s from port %s\n" % (BOX, str(int(attached["port"]))))
        self.assertEqual(self.ok("release", BOX, "1-1"), "asked %s to release 1-1\n" % BOX)
        releases = self.box.wait_event(lambda e: e.get("event") == "request" and e.get("command") == "0x8006",
                                       count=3)
        self.assertEqual(len(releases), 3)

    def test_settings(self):
        def config():
            return json.loads(self.ok("config", "--json"))

        with BoxSim(self.work, OTHER_BOX, None, ["--web"]):
            # (command, what it prints, the configuration member it changes, its value afterwards)
            cases = [
                (["add-box", OTHER_BOX], "added the box %s\n" % OTHER_BOX, "manualBox", [BOX, OTHER_BOX]),
                (["remove-box", OTHER_BOX], "removed the box %s\n" % OTHER_BOX, "manualBox", [BOX]),
                (["auto", BOX, "1-1", "--connect", "on"], "1-1 of %s: auto-connect on, auto-disconnect off\n" % BOX,
                 "autoConnectList", [BOX + ":1-1"]),
                (["auto", BOX, "1-1", "--disconnect", "on"], "1-1 of %s: auto-connect on, auto-disconnect on\n" % BOX,
                 "autoDisconnectList", [BOX + ":2-1", BOX + ":1-1"]),
                (["auto", BOX, "1-1", "--connect", "off", "--disconnect", "off"],
                 "1-1 of %s: auto-connect off, auto-disconnect off\n" % BOX, "autoConnectList", None),
                (["auto", BOX, "2-1", "--connect", "on"], "2-1 of %s: auto-connect on, auto-disconnect on\n" % BOX,
                 "autoDisconnectList", [BOX + ":2-1"]),
                (["config", "set", "connecttimeout", "3000000000"], None, "connectTimeout", 3000000000),
                (["config", "set", "autoStart", "true"], None, "autoStart", True),
            ]
            for args, printed, member, value in cases:
                with self.subTest(args=args):
                    out = self.ok(*args)
                    if printed is not None:
                        self.assertEqual(out, printed)
                    else:
                        self.assertIn("%s: %s\n" % (member, json.dumps(value)), out)
                    self.assertEqual(config()[member], value)
        with open(os.path.join(self.work, "config.json")) as f:
            self.assertEqual(json.load(f)["autoStart"], True)
        self.assertIn("manualBox: [\"%s\"]\n" % BOX, self.ok("config"))

    def test_refusals_exit_with_status_1_and_the_reason(self):
        # (arguments, the words on standard error)
        cases = [
            (["attach", BOX, "9-9"], "%s has no device 9-9" % BOX),
            (["attach", BOX, "1-2"], "1-2 is in use by another computer"),
            (["detach", BOX, "1-1"], "1-1 of %s is not attached here" % BOX),
            (["devices", "127.0.0.99"], "127.0.0.99 is not in the box list"),
            (["add-box", BOX], "%s is in the list of boxes already" % BOX),
            (["add-box", "127.0.0.9"], "the box at 127.0.0.9 does not answer"),
            (["remove-box", "127.0.0.9"], "127.0.0.9 is not in the list of added boxes"),
            (["auto", BOX, "7-7", "--connect", "on"], "%s lists no device 7-7" % BOX),
            (["config", "set", "autoStart", "yes"], "the service could not use that value"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                code, out, err = self.run_client(*args)
                self.assertEqual((code, out), (1, ""))
                self.assertTrue(err.startswith("bramble: " + words), err)
        code, out, err = self.run_client("attach", BOX, "9-9", "--json")
        self.assertEqual(code, 1)
        self.assertEqual(json.loads(out), {"code": 1008, "msg": "non-existent bus id: 9-9"})

    def test_usage_errors_exit_with_status_2_and_help_with_0(self):
        # (arguments, environment, a text standard error holds)
        cases = [
            ([], None, "A subcommand is required"),
            (["frobnicate"], None, "there is no command frobnicate"),
            (["attach", BOX], None, "BUSID"),
            (["auto", BOX, "1-1"], None, "give --connect on|off, --disconnect on|off or both"),
            (["auto", BOX, "1-1", "--connect", "maybe"], None, "maybe"),
            (["--port", "abc", "boxes"], None, "abc"),
            (["--port", "70000", "boxes"], None, "not in range"),
            (["boxes"], {"BRAMBLE_PORT": "0"}, "not in range"),
            (["config", "set", "noSuchSetting", "1"], None, "there is no setting noSuchSetting"),
        ]
        for args, env, text in cases:
            with self.subTest(args=args, env=env):
                code, out, err = self.run_client(*args, env=env, port=args[:1] != ["--port"] and env is None)
                self.assertEqual(code, 2, err)
                self.assertIn(text, err)
        # (arguments, texts the help holds)
        helps = [
            (["--help"], ["boxes", "devices", "attach", "detach", "release", "ports", "add-box", "remove-box", "auto",
                          "config", "BRAMBLE_PORT", "Exit status"]),
            (["attach", "--help"], ["Example:", "bramble attach 192.168.1.20 1-1"]),
            (["config", "set", "--help"], ["Example:", "bramble config set manualBox"]),
            (["auto", "--help"], ["--connect", "--disconnect", "bramble auto 192.168.1.20 1-1 --connect on"]),
        ]
        for args, texts in helps:
            with self.subTest(args=args):
                code, out, err = self.run_client(*args, port=False)
                self.assertEqual((code, err), (0, ""))
                for text in texts:
                    self.assertIn(text, out)

    def test_a_service_that_is_not_running_exits_with_status_3(self):
        port = str(free_port())
        # (arguments, environment)
        cases = [(["--port", port, "boxes"], None), (["ports"], {"BRAMBLE_PORT": port}),
                 (["attach", BOX, "1-1", "--port", port], None)]
        for args, env in cases:
            with self.subTest(args=args, env=env):
                code, out, err = self.run_client(*args, env=env, port=False)
                self.assertEqual((code, out), (3, ""))
                self.assertIn(NOT_RUNNING, err)
                self.assertIn("bramble-service -p %s" % port, err)
                # The Debian package's system service, after the existing words.
                self.assertTrue(err.endswith("\n" + SYSTEMD_START + "\n"), err)
        # BRAMBLE_PORT names the running service's port when --port is not given.
        code, out, _ = self.run_client("ports", env={"BRAMBLE_PORT": str(self.service.port)}, port=False)
        self.assertEqual((code, out), (0, "no device is attached here\n"))

    def test_attach_on_a_terminal_shows_a_spinner_with_the_time(self):
        with BoxSim(self.work, SLOW_BOX, None, ["--reply-delay", "0.5"]):
            leader, follower = pty.openpty()
            try:
                process = subprocess.Popen([CLIENT, "--port", str(self.service.port), "attach", SLOW_BOX, "1-1"],
                                           stdin=subprocess.DEVNULL, stdout=follower, stderr=subprocess.PIPE)
                os.close(follower)
                output = b""
                while True:
                    try:
                        chunk = os.read(leader, 4096)
                    except OSError:  # the terminal's other end closed
                        break
                    if not chunk:
                        break
                    output += chunk
                self.assertEqual(process.wait(timeout=REQUEST_TIMEOUT * 6), 0, process.stderr.read())
                process.stderr.close()
            finally:
                os.close(leader)
        text = output.decode("utf-8")
        self.assertIn("\r| attaching 1-1 of %s 0." % SLOW_BOX, text)
        self.assertRegex(text, r"attached 1-1 of %s on port \d+\r?\n$" % SLOW_BOX.replace(".", r"\."))


class FakeService:
    """A listener on 127.0.0.1 that answers each connection with answer(connection) after reading
    the request head, which it keeps in heads."""

    def __init__(self, answer):
        self.answer = answer
        self.heads = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept() that waits in the thread
        self.listener.close()
        self.thread.join(timeout=10)

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                head = self.read_request(connection)
                self.heads.append(head.decode("latin-1"))
                try:
                    self.answer(connection)
                except OSError:
                    pass  # the client gave up, as it should


    @staticmethod
    def read_request(connection):
        """The request's head; its body is read and dropped, so that closing sends no reset."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(4096)
            if not chunk:
                return data
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = connection.recv(4096)
            if not chunk:
                break
            body += chunk
        return head


def answer_with(status, body, length=None):
    def answer(connection):
        connection.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                           % (status, len(body) if length is None else length) + body)
    return answer


def endless_body(connection):
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n")
    while True:
        connection.sendall(b" " * 65536)


def silence(connection):
    connection.recv(1)  # until the client closes


def half_an_answer(connection):
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"code\":200")
    connection.recv(1)


class HostileServiceTest(NeedsClient, unittest.TestCase):
    """Whatever listens on the port is outside input too: each answer is bounded."""

    def test_answers_that_are_not_the_services_end_with_status_1(self):
        deep = b'{"code":200,"data":' + b"[" * 100 + b"]" * 100 + b',"msg":"success"}'
        # (answer, further options, a text standard error holds)
        cases = [
            (answer_with(200, deep), [], "nested too deeply"),
            (answer_with(200, b"hello"), [], "the answer is not the service's"),
            (answer_with(200, b'{"code":"200"}'), [], "not an answer of the bramble service"),
            (answer_with(404, b"404 page not found"), [], "HTTP 404: 404 page not found"),
            (endless_body, [], "the answer is larger than 33554432 bytes"),
            (answer_with(200, b'{"code":200', length=1000), [], "the connection closed before the answer was complete"),
            (half_an_answer, ["--timeout", "1"], "did not answer in time"),
            (silence, ["--timeout", "1"], "did not answer in time"),
        ]
        for answer, options, text in cases:
            with self.subTest(text=text), FakeService(answer) as fake:
                done = subprocess.run([CLIENT, "--port", str(fake.port)] + options + ["ports"], capture_output=True,
                                      text=True, timeout=REQUEST_TIMEOUT * 3)
                self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
                self.assertIn(text, done.stderr)

    def test_requests_carry_no_browser_headers(self):
        with FakeService(answer_with(200, b'{"code":200,"data":null,"msg":"success"}')) as fake:
            for args in (["ports"], ["add-box", "10.0.0.5"], ["auto", "10.0.0.5", "1-1", "--connect", "on",
                                                                 "--disconnect", "off"]):
                done = subprocess.run([CLIENT, "--port", str(fake.port)] + args, capture_output=True, text=True,
                                      timeout=REQUEST_TIMEOUT)
                self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(fake.heads), 3)
        for head in fake.heads:
            fields = {line.split(":", 1)[0].lower(): line.split(":", 1)[1].strip()
                      for line in head.split("\r\n")[1:] if ":" in line}
            self.assertEqual(fields["host"], "127.0.0.1:%d" % fake.port)
            self.assertNotIn("origin", fields)
            self.assertEqual([name for name in fields if name.startswith("sec-fetch-")], [])
        self.assertTrue(fake.heads[1].startswith("POST /api/add_ip HTTP/1.1\r\n"), fake.heads[1])
        self.assertTrue(fake.heads[2].startswith("POST /api/set_device_auto HTTP/1.1\r\n"), fake.heads[2])


if __name__ == "__main__":
    unittest.main()
