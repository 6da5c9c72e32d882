"""End-to-end tests of the box simulator's UDP port (discovery, GetCloud) and web API, and of the
LAN of namespaces (lan.py) that later tests put boxes on. The simulator runs as its own process;
the datagrams and HTTP answers are read here with the standard library's own base64, json and
hashlib, apart from the simulator's code.

Meant to run inside a network namespace with only loopback (scripts/run-tests, scripts/netns-run),
as root. Boxes sit on 127.0.0.2, 127.0.0.3, ... and, in the LAN case, in namespaces of their own.
"""

import base64
import binascii
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

import harness
import lan
from boxsim_process import SIMULATOR, BoxSim

PING = b"eyJjbWQiOiJQaW5nIn0="            # base64 of {"cmd":"Ping"}, as the service sends it
IO_TIMEOUT = 5.0                           # only there to stop a hang
EXIT_TIMEOUT = 30                          # the same for a simulator's whole run, start included
QUIET = 0.25                               # how long "no answer" is waited for, once the box
                                           # has logged the datagram it will not answer
BASE64_ALPHABET = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")
ONE_BOX = {"hostname": "box-lab", "hardware": "BX-4U", "software": "2.1.110", "token": "tok-5e1f",
           "password": "s3cret", "cloud": {"username": "SN123456", "server": "cloud.example.org"}}
OVERVIEW = "/api/overview"
CLOUD = "/api/service/cloud/config"


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def command(obj):
    """A command datagram: base64 of the object's compact JSON."""
    return base64.b64encode(compact(obj))


def passwd(password, token):
    return hashlib.md5((password + token).encode("utf-8")).hexdigest().upper()


def decode_answer(data):
    """The JSON value of a datagram that must be strict, padded base64 of JSON."""
    return json.loads(base64.b64decode(data, validate=True).decode("utf-8"))


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def split(address):
    return BoxSim.split(address)


class UdpClient:
    """The service's side of the UDP port: a socket bound to one address that may broadcast."""

    def __init__(self, bind="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.bind((bind, 0))
        self.sent_at = None

    @property
    def address(self):
        return "%s:%d" % self.sock.getsockname()

    def send(self, payload, host, port):
        self.sent_at = time.monotonic()
        self.sock.sendto(payload, (host, port))

    def receive(self, count, timeout=IO_TIMEOUT):
        """count datagrams as (bytes, (host, port)); fails with what came when fewer arrive."""
        answers = []
        deadline = time.monotonic() + timeout
        while len(answers) < count:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                answers.append(self.sock.recvfrom(65536))
            except socket.timeout:
                raise AssertionError("%d of %d answers: %r" % (len(answers), count, answers)) from None
        return answers

    def nothing_more(self, quiet=QUIET):
        """What arrives within quiet seconds: the tests expect nothing."""
        self.sock.settimeout(quiet)
        extra = []
        try:
            while True:
                extra.append(self.sock.recvfrom(65536))
        except socket.timeout:
            return extra

    def close(self):
        self.sock.close()


def http_exchange(address, raw, timeout=IO_TIMEOUT):
    """Sends raw bytes and reads the whole answer until the box closes:
    (status, [(name, value)], body)."""
    with socket.create_connection(split(address), timeout=timeout) as s:
        s.sendall(raw)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return parse_answer(b"".join(chunks))


def parse_answer(data):
    head, separator, body = data.partition(b"\r\n\r\n")
    assert separator, "no end of the head in %r" % data[:200]
    lines = head.decode("latin-1").split("\r\n")
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return int(lines[0].split(" ")[1]), headers, body


def get(address, path, extra=()):
    """A GET as the service sends it: Host and Connection: close, then the extra header lines."""
    host = address
    lines = ["GET %s HTTP/1.1" % path, "Host: %s" % host, "Connection: close", *extra]
    return http_exchange(address, ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))


def header(headers, name):
    values = [value for key, value in headers if key.lower() == name.lower()]
    return values[0] if values else None


class BoxTestCase(unittest.TestCase):
    def setUp(self):
        self.workdir = harness.make_scratch_dir("boxsim-udp-web-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def start_box(self, listen="127.0.0.2:0", options=(), box=None, netns=None, devices=None):
        sim = BoxSim(self.workdir, listen, devices, list(options), box=box, netns=netns)
        sim.__enter__()
        self.addCleanup(sim.__exit__, None, None, None)
        return sim

    def udp_box(self, listen="127.0.0.2:0", options=(), box=None, port=None):
        """A box serving UDP on a port of its own (so nothing else in the namespace shares it)."""
        port = port or free_udp_port()
        return self.start_box(listen, ["--udp-port", str(port), *options], box=box)

    def web_box(self, options=(), box=None, listen="127.0.0.2:0"):
        return self.start_box(listen, ["--web-port", "0", *options], box=box)

    def client(self, bind="127.0.0.1"):
        client = UdpClient(bind)
        self.addCleanup(client.close)
        return client

    def run_to_exit(self, options, document=None):
        """A simulator that must refuse to start: (status, stderr)."""
        path = os.path.join(self.workdir, "refused.json")
        with open(path, "w") as f:
            json.dump(document or {"devices": []}, f)
        proc = subprocess.run([sys.executable, SIMULATOR, "--devices", path, *options],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=EXIT_TIMEOUT)
        return proc.returncode, proc.stderr


def received(sim, count=1, **fields):
    """The udp_received events whose fields have those values, once there are count of them."""
    return sim.wait_event(lambda e: e["event"] == "udp_received"
                          and all(e.get(k) == v for k, v in fields.items()), count)


# --- discovery ------------------------------------------------------------------------------------

class DiscoveryTests(BoxTestCase):
    def test_each_box_answers_a_broadcast_from_its_own_address(self):
        port = free_udp_port()
        boxes = {}
        for host, name in (("127.0.0.2", "box-two"), ("127.0.0.3", "box-three")):
            settings = dict(hostname=name, hardware="HW-" + name, software="2.1.110",
                            token="token-" + name)
            boxes[host] = (self.udp_box(host + ":0", box=settings, port=port), settings)
        client = self.client()
        client.send(PING, "127.255.255.255", port)
        answers = client.receive(2)
        self.assertEqual(client.nothing_more(), [])
        self.assertEqual(sorted(source for _, source in answers),
                         [("127.0.0.2", port), ("127.0.0.3", port)])
        for data, (host, _) in answers:
            sim, settings = boxes[host]
            with self.subTest(box=host):
                want = {key: settings[key] for key in ("hostname", "hardware", "software", "token")}
                self.assertEqual(data, base64.b64encode(compact(want)))
                self.assertEqual(decode_answer(data), want)
                event, = received(sim, command="Ping")
                self.assertEqual((event["socket"], event["local"], event["peer"], event["bytes"],
                                  event["outcome"]),
                                 ("wildcard", "127.255.255.255", client.address, PING.hex(),
                                  "answered"))
                sent, = sim.wait_event(lambda e: e["event"] == "udp_sent")
                self.assertEqual((sent["source"], sent["peer"], bytes.fromhex(sent["bytes"])),
                                 ("%s:%d" % (host, port), client.address, data))

    def test_default_ports_and_a_unicast_ping(self):
        sim = self.start_box("127.0.0.4:0", ["--udp", "--web"], box=ONE_BOX)
        self.assertEqual((sim.udp_address, sim.web_address), ("127.0.0.4:9000", "127.0.0.4:80"))
        client = self.client()
        client.send(PING, "127.0.0.4", 9000)
        (data, source), = client.receive(1)
        self.assertEqual(source, ("127.0.0.4", 9000))
        self.assertEqual(decode_answer(data)["token"], ONE_BOX["token"])
        event, = received(sim)
        self.assertEqual((event["socket"], event["local"]), ("address", "127.0.0.4"))
        status, _, body = get(sim.web_address, OVERVIEW)
        self.assertEqual((status, json.loads(body)["code"]), (200, 200))

    def test_ping_answer_replaced_by_the_box_file(self):
        cases = [
            ("no token", {"hostname": "h", "hardware": "x", "software": "2.1.110"}),
            ("software a number", {"hostname": "h", "hardware": "x", "software": 2, "token": "t"}),
            ("not an object", ["hostname", "h"]),
        ]
        for name, answer in cases:
            with self.subTest(name):
                sim = self.udp_box(box={"ping": answer})
                client = self.client()
                client.send(PING, *split(sim.udp_address))
                (data, _), = client.receive(1)
                self.assertEqual(data, base64.b64encode(compact(answer)))

    def test_datagrams_left_unanswered(self):
        sim = self.udp_box()
        host, port = split(sim.udp_address)
        cases = [
            # (name, datagram, destination, outcome)
            ("not base64", b"{\"cmd\":\"Ping\"}", host, "bad_base64"),
            ("base64 without padding", PING.rstrip(b"="), host, "bad_base64"),
            ("not UTF-8", base64.b64encode(b"\xff\xfe"), host, "not_utf8"),
            ("not JSON", base64.b64encode(b"Ping"), host, "not_json"),
            ("not an object", command(["Ping"]), host, "not_object"),
            ("no command", command({"token": "x"}), host, "unknown_command"),
            ("unknown command", command({"cmd": "Reboot"}), host, "unknown_command"),
            ("an address no box has", PING, "127.0.0.99", "not_for_box"),
        ]
        client = self.client()
        for number, (name, datagram, destination, outcome) in enumerate(cases, 1):
            with self.subTest(name):
                client.send(datagram, destination, port)
                event = sim.wait_event(lambda e: e["event"] == "udp_received", number)[-1]
                self.assertEqual((event["outcome"], bytes.fromhex(event["bytes"]), event["local"]),
                                 (outcome, datagram, destination))
                self.assertEqual(client.nothing_more(), [])
        self.assertEqual([e for e in sim.log() if e["event"] == "udp_sent"], [])


# --- GetCloud -------------------------------------------------------------------------------------

class GetCloudTests(BoxTestCase):
    def test_answered_only_with_the_right_token_and_passwd(self):
        sim = self.udp_box(box=ONE_BOX)
        host, port = split(sim.udp_address)
        token, right = ONE_BOX["token"], passwd(ONE_BOX["password"], ONE_BOX["token"])
        cases = [
            # (name, datagram, answered, token_ok, passwd_ok)
            ("right", command({"cmd": "GetCloud", "token": token, "passwd": right}), True, True, True),
            ("members reordered, one more",
             command({"passwd": right, "extra": 1, "token": token, "cmd": "GetCloud"}), True, True, True),
            ("spaced JSON", base64.b64encode(json.dumps(
                {"cmd": "GetCloud", "token": token, "passwd": right}).encode()), True, True, True),
            ("default password", command({"cmd": "GetCloud", "token": token,
                                          "passwd": passwd("admin", token)}), False, True, False),
            ("lower-case passwd", command({"cmd": "GetCloud", "token": token,
                                           "passwd": right.lower()}), False, True, False),
            ("another token", command({"cmd": "GetCloud", "token": "tok-0000",
                                       "passwd": passwd(ONE_BOX["password"], "tok-0000")}),
             False, False, False),
            ("no passwd", command({"cmd": "GetCloud", "token": token}), False, True, False),
            ("token a number", command({"cmd": "GetCloud", "token": 5, "passwd": right}),
             False, False, True),
        ]
        client = self.client()
        for number, (name, datagram, answered, token_ok, passwd_ok) in enumerate(cases, 1):
            with self.subTest(name):
                client.send(datagram, host, port)
                event = received(sim, number, command="GetCloud")[-1]
                self.assertEqual((event["token_ok"], event["passwd_ok"], event["outcome"]),
                                 (token_ok, passwd_ok, "answered" if answered else "refused"))
                if answered:
                    (data, source), = client.receive(1)
                    self.assertEqual(source, (host, port))
                    self.assertEqual(data, base64.b64encode(compact(ONE_BOX["cloud"])))
                self.assertEqual(client.nothing_more(), [])

    def test_default_password_and_token(self):
        sim = self.udp_box("127.0.0.5:0")
        client = self.client()
        client.send(PING, *split(sim.udp_address))
        (data, _), = client.receive(1)
        token = decode_answer(data)["token"]
        client.send(command({"cmd": "GetCloud", "token": token, "passwd": passwd("admin", token)}),
                    *split(sim.udp_address))
        (data, _), = client.receive(1)
        self.assertIsInstance(decode_answer(data), dict)
        self.assertIn("username", decode_answer(data))


# --- UDP modes ------------------------------------------------------------------------------------

class UdpModeTests(BoxTestCase):
    def ping_once(self, options, box=None):
        sim = self.udp_box(options=options, box=box)
        client = self.client()
        client.send(PING, *split(sim.udp_address))
        return sim, client

    def test_bent_answers(self):
        normal = {"hostname": "h", "hardware": "x", "software": "2.1.110", "token": "t"}

        def garbage(data):
            self.assertFalse(set(data) & BASE64_ALPHABET, data)
            with self.assertRaises(binascii.Error):
                base64.b64decode(data, validate=True)

        def nonjson(data):
            text = base64.b64decode(data, validate=True).decode("utf-8")
            with self.assertRaises(ValueError):
                json.loads(text)

        def oversize(length):
            def check(data):
                self.assertEqual(len(data), length)
                self.assertEqual(decode_answer(data), normal)
                self.assertEqual(decode_answer(data[:1024]), normal)
            return check

        cases = [("garbage", garbage), ("nonjson", nonjson), ("oversize", oversize(1500)),
                 ("oversize:2048", oversize(2048))]
        for mode, check in cases:
            with self.subTest(mode):
                sim, client = self.ping_once(["--udp-mode", mode], box=normal)
                (data, source), = client.receive(1)
                self.assertEqual(source, split(sim.udp_address))
                check(data)
                sent, = sim.wait_event(lambda e: e["event"] == "udp_sent")
                self.assertEqual((sent["mode"], bytes.fromhex(sent["bytes"])), (mode, data))

    def test_silent(self):
        sim, client = self.ping_once(["--udp-mode", "silent"])
        event, = received(sim)
        self.assertEqual((event["command"], event["outcome"]), ("Ping", "silent"))
        self.assertEqual(client.nothing_more(), [])

    def test_slow(self):
        sim, client = self.ping_once(["--udp-mode", "slow:0.4"])
        (data, _), = client.receive(1)
        self.assertGreaterEqual(time.monotonic() - client.sent_at, 0.4)
        self.assertIn("token", decode_answer(data))

    def test_mode_for_one_command(self):
        # The file says Ping is garbage and GetCloud silent; the command line puts Ping back.
        box = dict(ONE_BOX, udpModes=["Ping=garbage", "GetCloud=silent"])
        sim, client = self.ping_once(["--udp-mode", "Ping=normal"], box=box)
        (data, _), = client.receive(1)
        self.assertEqual(decode_answer(data)["hostname"], ONE_BOX["hostname"])
        client.send(command({"cmd": "GetCloud", "token": ONE_BOX["token"],
                             "passwd": passwd(ONE_BOX["password"], ONE_BOX["token"])}),
                    *split(sim.udp_address))
        event, = received(sim, command="GetCloud")
        self.assertEqual((event["passwd_ok"], event["outcome"]), (True, "silent"))
        self.assertEqual(client.nothing_more(), [])


# --- web API --------------------------------------------------------------------------------------

class WebTests(BoxTestCase):
    def test_overview(self):
        sim = self.web_box(box=ONE_BOX)
        status, headers, body = get(sim.web_address, OVERVIEW)
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "Content-Length"), str(len(body)))
        self.assertEqual(header(headers, "Connection"), "close")
        envelope = json.loads(body)
        self.assertEqual((envelope["code"], set(envelope)), (200, {"code", "msg", "data"}))
        data = envelope["data"]
        self.assertEqual(data["baseinfo"], {key: ONE_BOX[key]
                                            for key in ("hardware", "software", "hostname")})
        self.assertIsInstance(data["interface"], dict)
        self.assertEqual(sorted(data["usb"]), ["1-1", "1-2", "2-1"])     # the sample's devices
        for name, member in data["usb"].items():
            with self.subTest(usb=name):
                self.assertIsInstance(member, dict)

    def test_cloud_config_needs_the_password(self):
        sim = self.web_box(box=ONE_BOX)
        cases = [
            # (name, extra header lines, envelope code)
            ("right", ["Password: s3cret"], 200),
            ("name in lower case", ["password: s3cret"], 200),
            ("missing", [], 401),
            ("wrong", ["Password: admin"], 401),
            ("empty", ["Password: "], 401),
        ]
        for number, (name, extra, code) in enumerate(cases, 1):
            with self.subTest(name):
                status, _, body = get(sim.web_address, CLOUD, extra)
                envelope = json.loads(body)
                self.assertEqual((status, envelope["code"]), (200, code))
                if code == 200:
                    self.assertEqual(envelope["data"], ONE_BOX["cloud"])
                else:
                    self.assertEqual(envelope, {"code": 401, "msg": "password error"})
                request = sim.wait_event(lambda e: e["event"] == "web_request", number)[-1]
                self.assertEqual(request["headers"][1:],
                                 [["Connection", "close"]] + [line.split(": ", 1) for line in extra])
                self.assertEqual(request["head"].split("\r\n")[2], "Connection: close")

    def test_other_paths_and_methods(self):
        sim = self.web_box()
        cases = [
            ("unknown path", b"GET /api/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404),
            ("query ignored", b"GET /api/overview?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200),
            ("POST", b"POST /api/overview HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 405),
        ]
        for name, raw, status in cases:
            with self.subTest(name):
                got, _, body = http_exchange(sim.web_address, raw)
                self.assertEqual((got, json.loads(body)["code"]), (status, status))

    def test_bent_answers(self):
        password = ["Password: admin"]

        def not_json(body):
            try:
                json.loads(body)
            except ValueError:
                return True
            return False

        cases = [
            # (mode, path, extra headers, HTTP status, check of the body)
            ("code:503", OVERVIEW, [], 200, lambda b: json.loads(b) == {"code": 503, "msg": "busy"}),
            ("code:7:overloaded", CLOUD, password, 200,
             lambda b: json.loads(b) == {"code": 7, "msg": "overloaded"}),
            ("http:404", OVERVIEW, [], 404, lambda b: json.loads(b)["code"] == 404),
            ("notobject", CLOUD, password, 200,
             lambda b: json.loads(b)["code"] == 200 and isinstance(json.loads(b)["data"], list)),
            ("notobject", CLOUD, [], 200, lambda b: json.loads(b) == {"code": 401, "msg": "password error"}),
            ("nodata", CLOUD, password, 200, lambda b: json.loads(b) == {"code": 200, "msg": "success"}),
            ('data:"text"', OVERVIEW, [], 200, lambda b: json.loads(b)["data"] == "text"),
            ("notjson", OVERVIEW, [], 200, not_json),
        ]
        for mode, path, extra, status, check in cases:
            with self.subTest(mode=mode, path=path, headers=extra):
                sim = self.web_box(["--web-mode", mode])
                got, headers, body = get(sim.web_address, path, extra)
                self.assertEqual(got, status)
                self.assertEqual(header(headers, "Content-Length"), str(len(body)))
                self.assertTrue(check(body), body)

    def test_mode_for_one_path(self):
        sim = self.web_box(["--web-mode", "code:503", "--web-mode", OVERVIEW + "=normal"])
        answers = {path: json.loads(get(sim.web_address, path, ["Password: admin"])[2])["code"]
                   for path in (OVERVIEW, CLOUD)}
        self.assertEqual(answers, {OVERVIEW: 200, CLOUD: 503})

    def test_slow(self):
        sim = self.web_box(["--web-mode", "slow:0.5"])
        started = time.monotonic()
        status, _, body = get(sim.web_address, OVERVIEW)
        self.assertGreaterEqual(time.monotonic() - started, 0.5)
        self.assertEqual((status, json.loads(body)["code"]), (200, 200))

    def test_hang_until_the_client_closes(self):
        sim = self.web_box(["--web-mode", "hang"])
        with socket.create_connection(split(sim.web_address), timeout=IO_TIMEOUT) as s:
            s.sendall(b"GET /api/overview HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            sim.wait_event(lambda e: e["event"] == "web_hang")
            s.settimeout(QUIET)
            with self.assertRaises(socket.timeout):
                s.recv(1)
        closed, = sim.wait_event(lambda e: e["event"] == "web_closed")
        self.assertEqual(closed["reason"], "client_closed")

    def test_endless(self):
        enough = 3 << 20
        cases = [("endless", None, None), ("endless:chunked", None, "chunked"),
                 ("endless:length", str(10 ** 12), None)]
        for mode, length, encoding in cases:
            with self.subTest(mode):
                sim = self.web_box(["--web-mode", mode])
                with socket.create_connection(split(sim.web_address), timeout=IO_TIMEOUT) as s:
                    s.sendall(b"GET /api/overview HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    data = b""
                    started = time.monotonic()
                    while len(data) < enough:
                        chunk = s.recv(65536)
                        self.assertTrue(chunk, "the endless answer ended")
                        data += chunk
                    seconds = time.monotonic() - started
                _, headers, body = parse_answer(data)
                self.assertEqual((header(headers, "Content-Length"),
                                  header(headers, "Transfer-Encoding")), (length, encoding))
                self.assertIn(b'{"code":200', body[:64])
                # Paced, not as fast as loopback goes: about 6 MB/s.
                self.assertLess(enough / seconds, 40e6)
                closed, = sim.wait_event(lambda e: e["event"] == "web_closed")
                self.assertEqual(closed["reason"], "client_closed")


# --- files and options ----------------------------------------------------------------------------

class StartupTests(BoxTestCase):
    def test_box_file_option_replaces_the_device_files_box(self):
        path = os.path.join(self.workdir, "box.json")
        with open(path, "w") as f:
            json.dump({"hostname": "from-box-file", "udpPort": free_udp_port(), "webPort": 0}, f)
        sim = self.start_box(options=["--box", path], box={"hostname": "from-device-file"})
        self.assertIsNotNone(sim.udp_address)
        client = self.client()
        client.send(PING, *split(sim.udp_address))
        (data, _), = client.receive(1)
        self.assertEqual(decode_answer(data)["hostname"], "from-box-file")
        overview = json.loads(get(sim.web_address, OVERVIEW)[2])
        self.assertEqual(overview["data"]["baseinfo"]["hostname"], "from-box-file")

    def test_stops_with_open_web_connections(self):
        # The endless client reads nothing, so the box is stuck in a send when the signal comes.
        for mode, started in (("hang", "web_hang"), ("endless", "web_endless")):
            with self.subTest(mode):
                sim = self.web_box(["--web-mode", mode, "--udp-port", str(free_udp_port())])
                with socket.create_connection(split(sim.web_address), timeout=IO_TIMEOUT) as s:
                    s.sendall(b"GET /api/overview HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    sim.wait_event(lambda e: e["event"] == started)
                    sim.process.send_signal(signal.SIGTERM)
                    self.assertEqual(sim.process.wait(IO_TIMEOUT), 0)
                events = sim.log()
                self.assertEqual([e["reason"] for e in events if e["event"] == "web_closed"],
                                 ["shutdown"])
                self.assertEqual(events[-1]["event"], "stopped")

    def test_refused(self):
        cases = [
            # (name, options, box object, words of the message)
            ("unknown member", ["--udp"], {"colour": "red"}, "unknown member 'colour'"),
            ("hostname not text", ["--udp"], {"hostname": 7}, "box.hostname"),
            ("cloud not an object", ["--udp"], {"cloud": []}, "box.cloud"),
            ("bad port", [], {"udpPort": 70000}, "box.udpPort"),
            ("bad file mode", [], {"webModes": ["slow"]}, "box.webModes"),
            ("bad UDP mode", ["--udp-mode", "loud"], None, "unknown UDP mode 'loud'"),
            ("odd oversize", ["--udp-mode", "oversize:1030"], None, "multiple of 4"),
            ("path without mode", ["--web-mode", "/api/overview"], None, "PATH=MODE"),
            ("UDP on IPv6", ["--udp", "--listen", "[::1]:0"], None, "one IPv4 address"),
        ]
        for name, options, box, words in cases:
            with self.subTest(name):
                document = {"devices": []}
                if box is not None:
                    document["box"] = box
                listen = [] if "--listen" in options else ["--listen", "127.0.0.2:0"]
                status, stderr = self.run_to_exit(listen + options, document)
                self.assertEqual(status, 2, stderr)
                self.assertIn(words, stderr)


# --- the LAN of namespaces ------------------------------------------------------------------------

class LanTests(BoxTestCase):
    def test_box_on_its_network_answers_the_service_side(self):
        with lan.Lan(networks=2, boxes=[1, 2]) as net:
            made = net.made
            self.assertEqual(len(made), 4)
            self.assertTrue(set(made) <= set(lan.namespaces()))
            sims = [self.start_box(box.address + ":0", ["--udp", "--web"], netns=box.ns)
                    for box in net.boxes]
            for index, network in enumerate(net.networks):
                with self.subTest(network=network.number):
                    with lan.inside(net.service.ns):
                        client = self.client(network.service_address)
                    client.send(PING, network.broadcast, 9000)
                    (data, source), = client.receive(1)
                    self.assertEqual(source, (net.boxes[index].address, 9000))
                    self.assertIn("token", decode_answer(data))
                    self.assertEqual(client.nothing_more(), [])
                    event, = received(sims[index])
                    self.assertEqual((event["local"], event["peer"]),
                                     (network.broadcast, client.address))
                    with lan.inside(net.service.ns):
                        status, _, body = get(sims[index].web_address, OVERVIEW)
                    self.assertEqual((status, json.loads(body)["code"]), (200, 200))
            # Each box saw the one broadcast of its own network and nothing else.
            self.assertEqual([len([e for e in sim.log() if e["event"] == "udp_received"])
                              for sim in sims], [1, 1])
            for sim in sims:
                sim.__exit__(None, None, None)
            shown = net.run(net.boxes[0].ns, ["ip", "-4", "-o", "addr", "show", "dev", "eth0"])
            self.assertIn(" %s/24 " % net.boxes[0].address, shown.stdout)
        self.assertEqual(set(made) & set(lan.namespaces()), set())

    def test_namespaces_removed_on_failure(self):
        def fail_inside(net):
            raise RuntimeError("failing test")

        cases = [
            ("failure inside the block", lambda: lan.Lan(networks=1, boxes=[1]), fail_inside),
            ("box on a network that does not exist", lambda: lan.Lan(networks=1, boxes=[1, 2]), None),
        ]
        for name, make, inside in cases:
            with self.subTest(name):
                net = make()
                with self.assertRaises((RuntimeError, ValueError)):
                    with net:
                        process = net.popen(net.boxes[0].ns, ["sleep", "60"])
                        inside(net)
                self.assertGreaterEqual(len(net.created), 3)      # switch, service, a box
                self.assertEqual(set(net.created) & set(lan.namespaces()), set())
                if inside is not None:
                    self.assertIsNotNone(process.poll())


if __name__ == "__main__":
    unittest.main()
