"""End-to-end tests of the box simulator (tools/boxsim): started as its own process on 127.0.0.1,
talked to over a plain socket, its bytes read back with a layout written out here, apart from the
simulator's own tables, so that one mistake cannot hide in both.

Meant to run inside a network namespace with only loopback (scripts/run-tests, scripts/netns-run).
"""

import json
import os
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from usbip_wire import padded

SIMULATOR = os.path.join(harness.REPO, "tools", "boxsim", "boxsim.py")
SAMPLE = os.path.join(harness.REPO, "tools", "boxsim", "devices.sample.json")

REQUEST = bytes.fromhex("0001800500000000")
IO_TIMEOUT = 10.0          # only there to stop a hang
QUIET = 0.5                # how long a held connection must stay quiet to count as held
DELAY = 0.8                # the delay fault's length in the timing cases

# --- the reply's layout, written out independently ------------------------------------------------

RECORD_SIZE = 892
INTERFACE_SIZE = 4
# (name, offset, struct format); texts as fixed-width byte strings.
DEVICE_LAYOUT = [
    ("path", 0, "256s"), ("busId", 256, "32s"),
    ("busnum", 288, ">I"), ("devnum", 292, ">I"), ("speed", 296, ">I"),
    ("idVendor", 300, ">H"), ("idProduct", 302, ">H"), ("bcdDevice", 304, ">H"),
    ("bDeviceClass", 306, "B"), ("bDeviceSubclass", 307, "B"), ("bDeviceProtocol", 308, "B"),
    ("bConfigurationValue", 309, "B"), ("bNumConfigurations", 310, "B"),
    ("bNumInterfaces", 311, "B"), ("status", 312, ">i"),
    ("serial", 316, "256s"), ("product", 572, "256s"), ("clientHost", 828, "64s"),
]
TEXT_WIDTHS = {"path": 256, "busId": 32, "serial": 256, "product": 256, "clientHost": 64}


def decode_reply(test, data):
    """(version, command, status, count, devices) of a whole device-list reply, each device a dict
    of its fields (texts at full width) with "interfaces" as a list of 4-tuples. Fails the test
    when the records do not end exactly where the data does."""
    test.assertGreaterEqual(len(data), 12, "reply shorter than header and count")
    version, command, status, count = struct.unpack(">HHII", data[:12])
    devices, at = [], 12
    while at < len(data):
        test.assertGreaterEqual(len(data) - at, RECORD_SIZE, "truncated device record at %d" % at)
        record = data[at:at + RECORD_SIZE]
        device = {name: struct.unpack_from(fmt, record, offset)[0] for name, offset, fmt in DEVICE_LAYOUT}
        at += RECORD_SIZE
        interfaces = []
        for _ in range(device["bNumInterfaces"]):
            test.assertGreaterEqual(len(data) - at, INTERFACE_SIZE, "truncated interface record")
            interfaces.append(tuple(data[at:at + INTERFACE_SIZE]))
            at += INTERFACE_SIZE
        device["interfaces"] = interfaces
        devices.append(device)
    return version, command, status, count, devices


def expected_device(**fields):
    """A decoded device as the tests expect it: texts padded to their widths."""
    result = dict(fields)
    for name, width in TEXT_WIDTHS.items():
        result[name] = padded(fields[name], width)
    return result


SAMPLE_DEVICES = [
    expected_device(
        path="/sys/devices/platform/soc/1c1a000.usb/usb1/1-1", busId="1-1", busnum=1, devnum=2,
        speed=3, idVendor=0x0781, idProduct=0x5567, bcdDevice=0x0100, bDeviceClass=0,
        bDeviceSubclass=0, bDeviceProtocol=0, bConfigurationValue=1, bNumConfigurations=1,
        bNumInterfaces=1, status=1, serial="4C530001230519117215", product="Cruzer Blade",
        clientHost="", interfaces=[(8, 6, 0x50, 0)]),
    expected_device(
        path="/sys/devices/platform/soc/1c1a400.usb/usb1/1-2", busId="1-2", busnum=1, devnum=3,
        speed=1, idVendor=0x046D, idProduct=0xC31C, bcdDevice=0x6400, bDeviceClass=0,
        bDeviceSubclass=0, bDeviceProtocol=0, bConfigurationValue=1, bNumConfigurations=1,
        bNumInterfaces=2, status=1, serial="", product="USB Keyboard", clientHost="",
        interfaces=[(3, 1, 1, 0), (3, 0, 0, 0)]),
    expected_device(
        path="/sys/devices/platform/soc/1c1b400.usb/usb2/2-1", busId="2-1", busnum=2, devnum=2,
        speed=2, idVendor=0x0403, idProduct=0x6001, bcdDevice=0x0600, bDeviceClass=0,
        bDeviceSubclass=0, bDeviceProtocol=0, bConfigurationValue=1, bNumConfigurations=1,
        bNumInterfaces=1, status=2, serial="A50285BI", product="FT232R USB UART",
        clientHost="192.168.1.40", interfaces=[(255, 255, 255, 0)]),
]
SAMPLE_REPLY_LENGTH = 12 + 3 * RECORD_SIZE + 4 * INTERFACE_SIZE


def device_entry(**overrides):
    """A device-file entry with every field set; overrides replace or (with None) drop fields."""
    entry = {
        "path": "/sys/devices/platform/soc/1c1a000.usb/usb1/1-4", "busId": "1-4", "busnum": 1,
        "devnum": 5, "speed": 2, "idVendor": 4660, "idProduct": 22136, "bcdDevice": 256,
        "bDeviceClass": 0, "bDeviceSubclass": 0, "bDeviceProtocol": 0, "bConfigurationValue": 1,
        "bNumConfigurations": 1, "bNumInterfaces": 1, "status": 1, "serial": "S1",
        "product": "Gadget", "clientHost": "",
        "interfaces": [{"bInterfaceClass": 3, "bInterfaceSubclass": 0, "bInterfaceProtocol": 0,
                        "padding": 0}],
    }
    for key, value in overrides.items():
        if value is None:
            del entry[key]
        else:
            entry[key] = value
    return entry


def interface_entry(klass, subclass, protocol, padding):
    return {"bInterfaceClass": klass, "bInterfaceSubclass": subclass,
            "bInterfaceProtocol": protocol, "padding": padding}


# --- the simulator as a process, and a client ----------------------------------------------------

class Simulator:
    def __init__(self, workdir, args=(), devices=SAMPLE, log=True):
        """devices: a path, or a JSON-able document written to a file in workdir first."""
        if not isinstance(devices, str):
            path = os.path.join(workdir, "devices.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(devices, f)
            devices = path
        self.log_path = os.path.join(workdir, "events.jsonl") if log else None
        self.command = [sys.executable, SIMULATOR, "--devices", devices]
        self.command += ["--listen", "127.0.0.1:0"] if "--listen" not in args else []
        self.command += list(args)
        if self.log_path:
            self.command += ["--log", self.log_path]
        self.proc = None
        self.port = None
        self.address = None
        self._lines = queue.Queue()

    def start(self):
        self.proc = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        threading.Thread(target=self._pump, daemon=True).start()
        return self

    def _pump(self):
        for line in self.proc.stdout:
            self._lines.put(line.decode("utf-8", "replace"))
        self._lines.put(None)

    def wait_ready(self, timeout=IO_TIMEOUT):
        line = self._lines.get(timeout=timeout)
        if line is None:
            raise AssertionError("simulator ended before listening: %s" % self.proc.stderr.read())
        match = re.fullmatch(r"listening on (\S+):(\d+)\n", line)
        if not match:
            raise AssertionError("unexpected first line %r" % line)
        self.address, self.port = match.group(1), int(match.group(2))
        return self

    def signal(self, signum, timeout=IO_TIMEOUT):
        """Sends signum and waits for the exit; returns the exit status."""
        self.proc.send_signal(signum)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("no exit within %gs of %s; log: %s"
                                 % (timeout, signal.Signals(signum).name, self.events())) from None

    def cleanup(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(IO_TIMEOUT)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def events(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def wait_event(self, predicate, timeout=IO_TIMEOUT):
        """The first logged event that satisfies predicate, waiting for it to be written."""
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events():
                if predicate(event):
                    return event
            if time.monotonic() > deadline:
                raise AssertionError("no such event in %s" % self.events())
            time.sleep(0.02)

    def wait_closed(self, conn):
        return self.wait_event(lambda e: e["event"] == "closed" and e.get("conn") == conn)


class Client:
    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=IO_TIMEOUT)
        self.data = b""
        self.eof = False
        self.sent_at = time.monotonic()

    @property
    def local(self):
        return "%s:%d" % self.sock.getsockname()

    def send(self, payload=REQUEST):
        self.sent_at = time.monotonic()
        self.sock.sendall(payload)

    def read_to_eof(self):
        """Everything until the simulator closes; returns seconds from the send to the end."""
        self.sock.settimeout(IO_TIMEOUT)
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                self.eof = True
                return time.monotonic() - self.sent_at
            self.data += chunk

    def read_for(self, seconds):
        """Whatever arrives within seconds, stopping early at the end of the stream."""
        deadline = time.monotonic() + seconds
        while not self.eof:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                self.eof = True
            self.data += chunk
        return self.data

    def close(self):
        self.sock.close()


class BoxsimTestCase(unittest.TestCase):
    def setUp(self):
        self.workdir = harness.make_scratch_dir("boxsim-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def simulator(self, args=(), devices=SAMPLE, ready=True):
        sim = Simulator(tempfile.mkdtemp(dir=self.workdir), args, devices)
        self.addCleanup(sim.cleanup)
        sim.start()
        return sim.wait_ready() if ready else sim

    def client(self, sim, host="127.0.0.1"):
        client = Client(sim.port, host)
        self.addCleanup(client.close)
        return client

    def exchange(self, sim, payload=REQUEST):
        """One connection: payload, then everything up to the simulator's close."""
        client = self.client(sim)
        client.send(payload)
        client.read_to_eof()
        client.close()
        return client

    def run_to_exit(self, args=(), devices=SAMPLE):
        """Starts a simulator that must refuse to start; returns (status, stdout, stderr)."""
        sim = Simulator(self.workdir, args, devices)
        try:
            proc = subprocess.run(sim.command, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=IO_TIMEOUT)
        except subprocess.TimeoutExpired as e:
            self.fail("the simulator did not refuse to start: %r" % e.stdout)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


# --- the reply's bytes ---------------------------------------------------------------------------

class ReplyLayoutTests(BoxsimTestCase):
    def test_sample_devices_field_by_field(self):
        sim = self.simulator()
        client = self.exchange(sim)
        data = client.data
        self.assertEqual(len(data), SAMPLE_REPLY_LENGTH)
        self.assertEqual(data[:12], bytes.fromhex("000100050000000000000003"))
        version, command, status, count, devices = decode_reply(self, data)
        self.assertEqual((version, command, status, count), (1, 5, 0, 3))
        self.assertEqual(len(devices), len(SAMPLE_DEVICES))
        for index, (got, want) in enumerate(zip(devices, SAMPLE_DEVICES)):
            for name in want:
                with self.subTest(device=index, field=name):
                    self.assertEqual(got[name], want[name])

    def test_sample_raw_bytes_at_offsets(self):
        # The first device record, byte by byte at a few offsets, so that byte order and field
        # positions are checked without struct's help.
        data = self.exchange(self.simulator()).data
        record = data[12:12 + RECORD_SIZE]
        cases = [
            (0, b"/sys/devices/platform/soc/1c1a000.usb/usb1/1-1\0"),
            (256, b"1-1\0"),
            (288, bytes([0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3])),       # busnum, devnum, speed
            (300, bytes([0x07, 0x81, 0x55, 0x67, 0x01, 0x00])),      # vendor, product, bcdDevice
            (306, bytes([0, 0, 0, 1, 1, 1])),                        # classes, config, interfaces
            (312, bytes([0, 0, 0, 1])),                              # status
            (316, b"4C530001230519117215\0"),
            (572, b"Cruzer Blade\0"),
            (828, b"\0" * 64),                                       # clientHost, empty
        ]
        for offset, want in cases:
            with self.subTest(offset=offset):
                self.assertEqual(record[offset:offset + len(want)], want)
        self.assertEqual(data[12 + RECORD_SIZE:12 + RECORD_SIZE + 4], bytes([8, 6, 0x50, 0]))
        # The keyboard's record follows the flash drive's single interface record directly.
        self.assertEqual(data[12 + RECORD_SIZE + 4 + 256:12 + RECORD_SIZE + 4 + 260], b"1-2\0")

    def test_edge_values(self):
        # Full-width texts without a terminating zero, raw bytes, zero bytes inside a text, UTF-8,
        # the ends of every number range, a device without interfaces followed directly by the next
        # one, and a device with 255 interfaces.
        busid_raw = bytes(range(1, 33))
        many = [(i, 255 - i, i ^ 0x5A, i & 0x81) for i in range(255)]
        entries = [
            device_entry(path="/" + "p" * 255, busId={"hex": busid_raw.hex()}, busnum=4294967295,
                         devnum=0, speed=5, idVendor=65535, idProduct=0, bcdDevice="0x1234",
                         bDeviceClass=255, bDeviceSubclass=254, bDeviceProtocol=253,
                         bConfigurationValue=0, bNumConfigurations=255, bNumInterfaces=0,
                         status=-1, serial={"hex": "4100420000"}, product="Clé ☃",
                         clientHost="h" * 64, interfaces=[]),
            device_entry(busId="3-1.4", speed=4, idVendor="0xABCD", idProduct="0x00EF",
                         status=-2147483648, serial={"hex": ""}, bNumInterfaces=3,
                         interfaces=[interface_entry(1, 2, 3, 0xAA), interface_entry(0, 0, 0, 0),
                                     interface_entry(255, 255, 255, 255)]),
            device_entry(busId="4-2", speed=0, status=2147483647, bNumInterfaces=255,
                         interfaces=[interface_entry(*i) for i in many]),
        ]
        sim = self.simulator(devices={"devices": entries})
        data = self.exchange(sim).data
        self.assertEqual(len(data), 12 + 3 * RECORD_SIZE + (0 + 3 + 255) * INTERFACE_SIZE)
        _, _, _, count, devices = decode_reply(self, data)
        self.assertEqual(count, 3)
        first, second, third = devices
        cases = [
            (first, "path", b"/" + b"p" * 255),
            (first, "busId", busid_raw),
            (first, "busnum", 4294967295), (first, "devnum", 0), (first, "speed", 5),
            (first, "idVendor", 65535), (first, "idProduct", 0), (first, "bcdDevice", 0x1234),
            (first, "bDeviceClass", 255), (first, "bDeviceSubclass", 254),
            (first, "bDeviceProtocol", 253), (first, "bConfigurationValue", 0),
            (first, "bNumConfigurations", 255), (first, "bNumInterfaces", 0),
            (first, "status", -1),
            (first, "serial", padded(b"A\0B\0\0", 256)),
            (first, "product", padded("Clé ☃", 256)),
            (first, "clientHost", b"h" * 64),
            (first, "interfaces", []),
            (second, "busId", padded("3-1.4", 32)), (second, "speed", 4),
            (second, "idVendor", 0xABCD), (second, "idProduct", 0xEF),
            (second, "status", -2147483648), (second, "serial", b"\0" * 256),
            (second, "interfaces", [(1, 2, 3, 0xAA), (0, 0, 0, 0), (255, 255, 255, 255)]),
            (third, "busId", padded("4-2", 32)), (third, "speed", 0),
            (third, "status", 2147483647), (third, "interfaces", many),
        ]
        for device, name, want in cases:
            with self.subTest(busId=device["busId"].rstrip(b"\0"), field=name):
                self.assertEqual(device[name], want)
        # The zero-interface device's record is followed directly by the next record.
        self.assertEqual(data[12 + RECORD_SIZE + 256:12 + RECORD_SIZE + 262], b"3-1.4\0")
        self.assertEqual(data[12 + 312:12 + 316], b"\xff\xff\xff\xff")
        self.assertEqual(data[12 + RECORD_SIZE + 312:12 + RECORD_SIZE + 316], b"\x80\0\0\0")

    def test_no_devices(self):
        data = self.exchange(self.simulator(devices={"devices": []})).data
        self.assertEqual(data, bytes.fromhex("000100050000000000000000"))


# --- faults --------------------------------------------------------------------------------------

class FaultTests(BoxsimTestCase):
    # Each case: simulator options, device-file faults, then what the client must see.
    #   bytes: "all" (the whole sample reply), "none", or N (the first N bytes of it)
    #   held:  the connection stays open and quiet (no end of stream within QUIET seconds)
    #   count: NumDevices in the header when it differs from the real one
    #   delayed: nothing arrives for DELAY seconds after the request
    #   reason: the "closed" event's reason
    CASES = [
        dict(name="no fault", bytes="all", reason="done"),
        dict(name="delay", args=["--delay", str(DELAY)], bytes="all", delayed=True, reason="done"),
        dict(name="cut after 0", args=["--cut-after", "0"], bytes=0, reason="cut"),
        dict(name="cut after 1", args=["--cut-after", "1"], bytes=1, reason="cut"),
        dict(name="cut inside header", args=["--cut-after", "7"], bytes=7, reason="cut"),
        dict(name="cut after header", args=["--cut-after", "8"], bytes=8, reason="cut"),
        dict(name="cut inside count", args=["--cut-after", "10"], bytes=10, reason="cut"),
        dict(name="cut after count", args=["--cut-after", "12"], bytes=12, reason="cut"),
        dict(name="cut inside busid", args=["--cut-after", "270"], bytes=270, reason="cut"),
        dict(name="cut after record", args=["--cut-after", "904"], bytes=904, reason="cut"),
        dict(name="cut inside interface", args=["--cut-after", "906"], bytes=906, reason="cut"),
        dict(name="cut one short", args=["--cut-after", str(SAMPLE_REPLY_LENGTH - 1)],
             bytes=SAMPLE_REPLY_LENGTH - 1, reason="cut"),
        dict(name="cut at the length", args=["--cut-after", str(SAMPLE_REPLY_LENGTH)],
             bytes="all", reason="cut"),
        dict(name="cut past the end", args=["--cut-after", "100000"], bytes="all", reason="cut"),
        dict(name="delay and cut", args=["--delay", str(DELAY), "--cut-after", "100"], bytes=100,
             delayed=True, reason="cut"),
        dict(name="close early", args=["--close-early"], bytes="none", reason="close_early"),
        dict(name="delay and close early", args=["--close-early", "--delay", str(DELAY)],
             bytes="none", delayed=True, reason="close_early"),
        dict(name="claim the largest count", args=["--claim-count", "4294967295"], bytes="all",
             count=4294967295, held=True, reason="client_closed"),
        dict(name="claim none", args=["--claim-count", "0"], bytes="all", count=0, held=True,
             reason="client_closed"),
        dict(name="claim and cut", args=["--claim-count", "9", "--cut-after", "12"], bytes=12,
             count=9, reason="cut"),
        dict(name="silent", args=["--silent"], bytes="none", held=True, reason="client_closed"),
        dict(name="delay and silent", args=["--silent", "--delay", str(DELAY)], bytes="none",
             delayed=True, held=True, reason="client_closed"),
        dict(name="cut from the file", file={"cutAfter": 20}, bytes=20, reason="cut"),
        dict(name="delay from the file", file={"delay": DELAY}, bytes="all", delayed=True,
             reason="done"),
        dict(name="silent from the file", file={"silent": True}, bytes="none", held=True,
             reason="client_closed"),
        dict(name="claim from the file", file={"claimCount": "0x10"}, bytes="all", count=16,
             held=True, reason="client_closed"),
        dict(name="command line over the file", args=["--cut-after", "30"],
             file={"cutAfter": 20, "delay": 0}, bytes=30, reason="cut"),
        dict(name="file faults ignored", args=["--ignore-file-faults"],
             file={"silent": True, "delay": 30}, bytes="all", reason="done"),
    ]

    def sample_with_faults(self, faults):
        with open(SAMPLE, encoding="utf-8") as f:
            document = json.load(f)
        document["faults"] = faults
        return document

    def test_cases(self):
        full = self.exchange(self.simulator()).data
        self.assertEqual(len(full), SAMPLE_REPLY_LENGTH)
        for case in self.CASES:
            with self.subTest(case["name"]):
                devices = self.sample_with_faults(case["file"]) if "file" in case else SAMPLE
                sim = self.simulator(case.get("args", []), devices)
                self.check_case(case, sim, full)
                self.assertEqual(sim.signal(signal.SIGTERM), 0)

    def check_case(self, case, sim, full):
        want = {"all": full, "none": b""}.get(case["bytes"])
        if want is None:
            want = full[:case["bytes"]]
        if "count" in case:
            want = want[:8] + struct.pack(">I", case["count"])[:max(0, len(want) - 8)] + want[12:]
        client = self.client(sim)
        client.send()
        if case.get("delayed"):
            self.assertEqual(client.read_for(DELAY / 2), b"", "something arrived during the delay")
            self.assertFalse(client.eof, "closed during the delay")
        if case.get("held"):
            client.read_for(QUIET)
            while len(client.data) < len(want) and not client.eof:   # a slow delivery
                client.read_for(QUIET)
            self.assertFalse(client.eof, "the connection was closed, not held")
            self.assertEqual(client.data, want)
            client.sock.sendall(b"more")
            sim.wait_event(lambda e: e["event"] == "received" and e["bytes"] == "6d6f7265")
            client.close()
        else:
            elapsed = client.read_to_eof()
            self.assertEqual(client.data, want)
            if case.get("delayed"):
                self.assertGreaterEqual(elapsed, DELAY * 0.95)
        closed = sim.wait_closed(1)
        self.assertEqual(closed["reason"], case["reason"])
        reply = [e for e in sim.events() if e["event"] == "reply"]
        if case["bytes"] == "none":
            self.assertEqual(reply, [])
        else:
            self.assertEqual(len(reply), 1)
            self.assertEqual(reply[0]["bytes_sent"], len(want))
            self.assertEqual(reply[0]["reply_length"], len(full))
            self.assertEqual(reply[0]["num_devices"], case.get("count", 3))
        delays = [e for e in sim.events() if e["event"] == "delay"]
        self.assertEqual(len(delays), 1 if case.get("delayed") else 0)

    def test_claimed_count_without_records(self):
        sim = self.simulator(["--claim-count", "4294967295"], devices={"devices": []})
        client = self.client(sim)
        client.send()
        self.assertEqual(client.read_for(QUIET), bytes.fromhex("0001000500000000ffffffff"))
        self.assertFalse(client.eof)


# --- requests, connections and the log -----------------------------------------------------------

class ConnectionTests(BoxsimTestCase):
    def test_log_of_one_exchange(self):
        sim = self.simulator()
        client = self.client(sim)
        peer = client.local
        client.send()
        client.read_to_eof()
        sim.wait_closed(1)
        events = sim.events()
        self.assertEqual([e["event"] for e in events],
                         ["listening", "accepted", "request", "reply", "closed"])
        listening, accepted, request, reply, closed = events
        self.assertEqual(listening["address"], "127.0.0.1:%d" % sim.port)
        self.assertEqual(listening["devices"], 3)
        self.assertEqual(listening["faults"], [])
        self.assertEqual(accepted["peer"], peer)
        self.assertEqual((request["peer"], request["bytes"], request["complete"]),
                         (peer, "0001800500000000", True))
        self.assertEqual((reply["bytes_sent"], reply["devices_sent"], reply["num_devices"]),
                         (SAMPLE_REPLY_LENGTH, 3, 3))
        self.assertEqual((closed["peer"], closed["reason"]), (peer, "done"))
        self.assertEqual({e["conn"] for e in events[1:]}, {1})
        for event in events:
            self.assertIsInstance(event["time"], float)
        self.assertEqual(sim.signal(signal.SIGTERM), 0)
        stopped = sim.events()[-1]
        self.assertEqual((stopped["event"], stopped["signal"]), ("stopped", "SIGTERM"))

    def test_requests_that_are_not_served(self):
        # payload, what the log shows of it, reason; every one ends with nothing sent back.
        cases = [
            ("import of another version", bytes.fromhex("0002800300000000") + b"1-1".ljust(32, b"\0"),
             "0002800300000000", "unknown_request", (2, "0x8003", 0)),
            ("release with a status", bytes.fromhex("0001800600000001") + b"1-1".ljust(32, b"\0"),
             "0001800600000001", "unknown_request", (1, "0x8006", 1)),
            ("another command", bytes.fromhex("0001800400000000"), "0001800400000000",
             "unknown_request", (1, "0x8004", 0)),
            ("other version", bytes.fromhex("0002800500000000"), "0002800500000000",
             "unknown_request", (2, "0x8005", 0)),
            ("non-zero status", bytes.fromhex("0001800500000001"), "0001800500000001",
             "unknown_request", (1, "0x8005", 1)),
            ("a reply's code", bytes.fromhex("0001000500000000"), "0001000500000000",
             "unknown_request", (1, "0x0005", 0)),
            ("short", b"\x00\x01\x80", "000180", "short_request", None),
            ("nothing", b"", "", "short_request", None),
        ]
        sim = self.simulator()
        for conn, (name, payload, logged, reason, header) in enumerate(cases, start=1):
            with self.subTest(name):
                client = self.client(sim)
                client.send(payload)
                if reason == "short_request":
                    client.sock.shutdown(socket.SHUT_WR)
                client.read_to_eof()
                self.assertEqual(client.data, b"")
                closed = sim.wait_closed(conn)
                self.assertEqual(closed["reason"], reason)
                request = sim.wait_event(lambda e: e["event"] == "request" and e["conn"] == conn)
                self.assertEqual(request["bytes"], logged)
                self.assertEqual(request["complete"], len(logged) == 16)
                unknown = [e for e in sim.events() if e["event"] == "unknown_request" and e["conn"] == conn]
                if header is None:
                    self.assertEqual(unknown, [])
                else:
                    self.assertEqual(len(unknown), 1)
                    self.assertEqual((unknown[0]["version"], unknown[0]["command"],
                                      unknown[0]["status"]), header)
        self.assertEqual([e for e in sim.events() if e["event"] == "reply"], [])

    def test_request_in_pieces(self):
        sim = self.simulator()
        client = self.client(sim)
        client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for byte in REQUEST:
            client.send(bytes([byte]))
            time.sleep(0.02)
        client.read_to_eof()
        self.assertEqual(len(client.data), SAMPLE_REPLY_LENGTH)

    def test_connections_served_at_once(self):
        # Three connections open before any request; the requests go out last-first, and each
        # answer must come without waiting for the earlier connections.
        sim = self.simulator()
        clients = [self.client(sim) for _ in range(3)]
        for client in reversed(clients):
            client.send()
            client.read_to_eof()
            self.assertEqual(len(client.data), SAMPLE_REPLY_LENGTH)

    def test_held_connection_does_not_block_others(self):
        sim = self.simulator(["--claim-count", "1"])
        held = self.client(sim)
        held.send()
        held.read_for(QUIET)
        self.assertFalse(held.eof)
        self.assertEqual(held.data[8:12], b"\0\0\0\1")
        self.assertEqual(len(held.data), SAMPLE_REPLY_LENGTH)
        for _ in range(5):
            other = self.client(sim)
            other.send()
            other.read_for(QUIET)
            self.assertEqual(len(other.data), SAMPLE_REPLY_LENGTH)
            other.close()
        self.assertEqual(len(held.read_for(0.1)), SAMPLE_REPLY_LENGTH)
        self.assertFalse(held.eof)

    def test_many_connections_in_turn(self):
        sim = self.simulator()
        replies = {self.exchange(sim).data for _ in range(20)}
        self.assertEqual(len(replies), 1)
        self.assertEqual(len(replies.pop()), SAMPLE_REPLY_LENGTH)
        sim.wait_closed(20)
        self.assertEqual(len([e for e in sim.events() if e["event"] == "reply"]), 20)


# --- start-up and shutdown -----------------------------------------------------------------------

class StartupTests(BoxsimTestCase):
    # (what is wrong, device file content, what the message must say)
    BAD_FILES = [
        ("not JSON", "{devices: []}", "not valid JSON"),
        ("not UTF-8", b'{"devices": [], "x": "\xff"}', "not UTF-8"),
        ("a list at the top", [], "top level must be an object"),
        ("no devices", {}, 'missing the "devices" list'),
        ("devices not a list", {"devices": {}}, "devices: expected a list"),
        ("unknown top-level key", {"devices": [], "extra": 1}, "unknown top-level key 'extra'"),
        ("missing field", {"devices": [device_entry(speed=None)]},
         "devices[0]: missing field 'speed'"),
        ("unknown field", {"devices": [device_entry(speeed=2)]},
         "devices[0]: unknown field 'speeed'"),
        ("repeated key", '{"devices": [], "devices": []}', "'devices' appears twice"),
        ("busid too long", {"devices": [device_entry(busId="1-" + "1" * 31)]},
         "devices[0].busId: text is 33 bytes, the field holds at most 32"),
        ("path too long in UTF-8", {"devices": [device_entry(path="é" * 129)]},
         "devices[0].path: text is 258 bytes, the field holds at most 256"),
        ("raw client host too long", {"devices": [device_entry(clientHost={"hex": "31" * 65})]},
         "devices[0].clientHost: text is 65 bytes, the field holds at most 64"),
        ("bad hex", {"devices": [device_entry(serial={"hex": "zz"})]},
         "devices[0].serial: \"hex\" is not"),
        ("number as text", {"devices": [device_entry(product=5)]},
         "devices[0].product: expected a string"),
        ("u8 too large", {"devices": [device_entry(bDeviceClass=256)]},
         "devices[0].bDeviceClass: 256 is out of range 0..255"),
        ("u16 too large", {"devices": [device_entry(idVendor="0x10000")]},
         "devices[0].idVendor: 65536 is out of range 0..65535"),
        ("u32 negative", {"devices": [device_entry(busnum=-1)]},
         "devices[0].busnum: -1 is out of range 0..4294967295"),
        ("u32 too large", {"devices": [device_entry(devnum=4294967296)]},
         "devices[0].devnum: 4294967296 is out of range"),
        ("s32 too large", {"devices": [device_entry(status=2147483648)]},
         "devices[0].status: 2147483648 is out of range -2147483648..2147483647"),
        ("s32 too small", {"devices": [device_entry(status=-2147483649)]},
         "devices[0].status: -2147483649 is out of range"),
        ("true as a number", {"devices": [device_entry(speed=True)]},
         "devices[0].speed: expected an integer"),
        ("fraction", {"devices": [device_entry(idProduct=1.5)]},
         "devices[0].idProduct: expected an integer"),
        ("decimal string", {"devices": [device_entry(bcdDevice="256")]},
         "devices[0].bcdDevice: expected an integer"),
        ("interface count differs", {"devices": [device_entry(bNumInterfaces=2)]},
         "devices[0]: bNumInterfaces is 2 but 1 interface objects are given"),
        ("interfaces not a list", {"devices": [device_entry(interfaces={})]},
         "devices[0].interfaces: expected a list"),
        ("interface value", {"devices": [device_entry(interfaces=[interface_entry(3, 0, 0, 256)])]},
         "devices[0].interfaces[0].padding: 256 is out of range 0..255"),
        ("interface field missing",
         {"devices": [device_entry(interfaces=[{"bInterfaceClass": 3, "bInterfaceSubclass": 0,
                                                "bInterfaceProtocol": 0}])]},
         "devices[0].interfaces[0]: missing field 'padding'"),
        ("second device", {"devices": [device_entry(), device_entry(busId=7)]},
         "devices[1].busId: expected a string"),
        ("negative delay", {"devices": [], "faults": {"delay": -1}}, "faults.delay"),
        ("unknown fault", {"devices": [], "faults": {"slow": 1}}, "unknown fault 'slow'"),
        ("fault flag not boolean", {"devices": [], "faults": {"silent": 1}},
         "faults.silent: expected true or false"),
        ("cut not a number", {"devices": [], "faults": {"cutAfter": "x"}},
         "faults.cutAfter: expected an integer"),
    ]

    def write_file(self, content, name="devices.json"):
        path = os.path.join(self.workdir, name)
        if isinstance(content, str):
            content = content.encode("utf-8")
        elif not isinstance(content, bytes):
            content = json.dumps(content).encode("utf-8")
        with open(path, "wb") as f:
            f.write(content)
        return path

    def test_sample_file_is_accepted(self):
        # The table below only means something if the same entries pass when nothing is wrong.
        sim = self.simulator(devices={"devices": [device_entry(), device_entry(busId="1-5")]})
        _, _, _, count, devices = decode_reply(self, self.exchange(sim).data)
        self.assertEqual(count, 2)
        self.assertEqual(devices[0]["idVendor"], 4660)

    def test_bad_device_files(self):
        for name, content, message in self.BAD_FILES:
            with self.subTest(name):
                path = self.write_file(content)
                status, out, err = self.run_to_exit(devices=path)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertIn("device file %s: " % path, err)
                self.assertIn(message, err)

    def test_missing_device_file(self):
        path = os.path.join(self.workdir, "absent.json")
        status, out, err = self.run_to_exit(devices=path)
        self.assertEqual((status, out), (2, ""))
        self.assertIn("%s: cannot read" % path, err)

    def test_bad_options(self):
        silent_file = self.write_file({"devices": [], "faults": {"silent": True}}, "silent.json")
        cases = [
            (["--listen", "localhost:0"], SAMPLE, "'localhost' is not an IP address"),
            (["--listen", "127.0.0.1:65536"], SAMPLE, "'65536' is not a port number"),
            (["--listen", "127.0.0.1:x"], SAMPLE, "'x' is not a port number"),
            (["--delay", "-1"], SAMPLE, "--delay: expected a number of seconds"),
            (["--delay", "soon"], SAMPLE, "--delay: expected a number of seconds"),
            (["--cut-after", "-5"], SAMPLE, "--cut-after: expected a whole number"),
            (["--claim-count", "4294967296"], SAMPLE, "--claim-count: expected a whole number"),
            (["--close-early", "--silent"], SAMPLE, "--close-early cannot be combined with --silent"),
            (["--silent", "--claim-count", "1"], SAMPLE,
             "--silent cannot be combined with --claim-count"),
            (["--close-early", "--cut-after", "3"], SAMPLE,
             "--close-early cannot be combined with --cut-after"),
            (["--cut-after", "4"], silent_file, "--silent cannot be combined with --cut-after"),
        ]
        for args, devices, message in cases:
            with self.subTest(args=args):
                status, out, err = self.run_to_exit(args, devices)
                self.assertEqual((status, out), (2, ""))
                self.assertIn(message, err)

    def test_taken_port(self):
        taken, port = harness.occupy_port()
        self.addCleanup(taken.close)
        status, out, err = self.run_to_exit(["--listen", "127.0.0.1:%d" % port])
        self.assertEqual((status, out), (1, ""))
        self.assertIn("cannot listen on 127.0.0.1:%d" % port, err)

    def test_default_port_and_only_the_given_address(self):
        probe = socket.socket()
        try:
            probe.bind(("127.0.0.2", 17979))
        except OSError:
            self.skipTest("127.0.0.2:17979 is not free here")
        finally:
            probe.close()
        sim = self.simulator(["--listen", "127.0.0.2"])
        self.assertEqual((sim.address, sim.port), ("127.0.0.2", 17979))
        client = self.client(sim, "127.0.0.2")
        client.send()
        client.read_to_eof()
        self.assertEqual(len(client.data), SAMPLE_REPLY_LENGTH)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", 17979), timeout=IO_TIMEOUT).close()

    def test_shutdown_with_open_connections(self):
        # (signal, options): each time one connection is open in the state the options leave it in.
        cases = [
            (signal.SIGTERM, ["--silent"]),
            (signal.SIGINT, ["--claim-count", "2"]),
            (signal.SIGTERM, ["--delay", "60"]),
            (signal.SIGINT, []),            # connected, request not sent yet
        ]
        for signum, args in cases:
            with self.subTest(signal=signum.name, args=args):
                sim = self.simulator(args)
                client = self.client(sim)
                if args:
                    client.send()
                    sim.wait_event(lambda e: e["event"] in ("silent", "reply", "delay"))
                else:
                    sim.wait_event(lambda e: e["event"] == "accepted")
                started = time.monotonic()
                self.assertEqual(sim.signal(signum), 0)
                self.assertLess(time.monotonic() - started, 5.0)
                client.read_to_eof()
                self.assertTrue(client.eof)
                self.assertEqual(sim.wait_closed(1)["reason"], "shutdown")
                self.assertEqual(sim.events()[-1]["event"], "stopped")
                self.assertEqual(sim.events()[-1]["signal"], signum.name)


if __name__ == "__main__":
    unittest.main()
