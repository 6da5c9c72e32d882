"""End-to-end tests of the box simulator's import side (tools/boxsim): importing a device, the
transfers on the imported device's connection, releasing it, the reply delay, and what the event
log records of all of it. Every exchange is spoken over a plain socket with layouts written out
here, apart from the simulator's own tables.

Meant to run inside a network namespace with only loopback (scripts/run-tests, scripts/netns-run).
"""

import json
import signal
import socket
import struct
import time
import unittest

from test_boxsim import (IO_TIMEOUT, QUIET, RECORD_SIZE, SAMPLE, SAMPLE_DEVICES, BoxsimTestCase,
                         DEVICE_LAYOUT, device_entry, interface_entry)
from usbip_wire import import_request, padded

# --- the exchanges' layouts, written out independently --------------------------------------------

HEADER = struct.Struct(">HHI")              # version, command, status
BUSID_WIDTH = 32
SUBMIT = struct.Struct(">I4sIIIIIIII8s")    # command .. interval, setup
RET = struct.Struct(">I4sIIIiIIII8s")       # command .. error_count, 8 unused bytes
UNLINK = struct.Struct(">I4sIII4s24s")
RET_UNLINK = struct.Struct(">I4sIIIi24s")
SETUP = struct.Struct("<BBHHH")
STALL = -32

DEVICE_DESCRIPTOR_LENGTH = 18


def release_request(busid):
    field = busid if isinstance(busid, bytes) else padded(busid, BUSID_WIDTH)
    return HEADER.pack(1, 0x8006, 0) + field


def setup(request_type, request, value=0, index=0, length=0):
    return SETUP.pack(request_type, request, value, index, length)


def get_descriptor(kind, index=0, length=255, language=0):
    return setup(0x80, 6, (kind << 8) | index, language, length)


def submit(seqnum, setup_bytes=b"\0" * 8, length=0, direction=1, endpoint=0, devid=0x00010002,
           data=b"", flags=0, packets=0):
    """A submit command; seqnum as the four bytes to send."""
    return SUBMIT.pack(1, seqnum, devid, direction, endpoint, flags, length, 0, packets, 0,
                       setup_bytes) + data


def decode_record(record):
    return {name: struct.unpack_from(fmt, record, offset)[0] for name, offset, fmt in DEVICE_LAYOUT}


def walk_descriptors(data):
    """[(type, bytes)] of a run of descriptors, each as long as its first byte says."""
    result, at = [], 0
    while at < len(data):
        length = data[at]
        if length < 2 or at + length > len(data):
            raise AssertionError("bad descriptor length %d at %d in %s" % (length, at, data.hex()))
        result.append((data[at + 1], data[at:at + length]))
        at += length
    return result


# The configuration the tests expect of a device-file entry: one interrupt IN endpoint for a HID
# interface, a bulk IN and OUT pair for any other; numbers 1, 2, ... in interface order, none past
# 15. Max packet sizes by speed code: (bulk, interrupt).
PACKET_SIZES = {1: (8, 8), 2: (64, 64), 3: (512, 64), 5: (1024, 64)}


def expected_endpoints(entry):
    bulk, interrupt = PACKET_SIZES.get(entry["speed"], (64, 64))
    result = []
    for number, interface in enumerate(entry["interfaces"], start=1):
        if number > 15:
            result.append([])
        elif interface["bInterfaceClass"] == 3:
            result.append([(0x80 | number, 3, interrupt)])
        else:
            result.append([(0x80 | number, 2, bulk), (number, 2, bulk)])
    return result


def number(value):
    return int(value, 16) if isinstance(value, str) else value


# --- a client of an imported device ---------------------------------------------------------------

class DeviceClient:
    """One connection to the simulator, read exactly (no reading past what a step expects)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        self.sent_at = time.monotonic()

    def send(self, data):
        self.sent_at = time.monotonic()
        self.sock.sendall(data)

    def read(self, size):
        """Exactly size bytes, or fewer when the stream ends first."""
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def read_reply(self):
        """One RET_SUBMIT or RET_UNLINK: (header fields, IN data)."""
        head = self.read(48)
        if len(head) < 48:
            raise AssertionError("the reply header was cut after %d bytes" % len(head))
        command = struct.unpack_from(">I", head)[0]
        if command == 4:
            return RET_UNLINK.unpack(head), b""
        fields = RET.unpack(head)
        length = fields[6] if fields[3] == 1 else 0
        data = self.read(length)
        if len(data) < length:
            raise AssertionError("IN data was cut after %d of %d bytes" % (len(data), length))
        return fields, data

    def transfer(self, seqnum=b"\0\0\0\1", **kwargs):
        """Sends one submit, returns (status, actual_length, data) of its reply after checking the
        echoed fields."""
        self.send(submit(seqnum, **kwargs))
        fields, data = self.read_reply()
        command, got_seqnum, devid, direction, endpoint, status, actual, _, _, errors, tail = fields
        assert (command, got_seqnum) == (3, seqnum), fields
        assert (devid, direction, endpoint) == (kwargs.get("devid", 0x00010002),
                                                kwargs.get("direction", 1),
                                                kwargs.get("endpoint", 0)), fields
        assert (errors, tail) == (0, b"\0" * 8), fields
        return status, actual, data

    def quiet_for(self, seconds):
        """True when nothing arrives and the stream stays open for seconds."""
        self.sock.settimeout(seconds)
        try:
            self.sock.recv(1, socket.MSG_PEEK)      # data or the end of the stream
            return False
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(IO_TIMEOUT)

    def at_eof(self):
        self.sock.settimeout(IO_TIMEOUT)
        return self.sock.recv(1) == b""

    def close(self):
        self.sock.close()


class ImportTestCase(BoxsimTestCase):
    def connect(self, sim):
        client = DeviceClient(sim.port)
        self.addCleanup(client.close)
        return client

    def do_import(self, sim, busid="1-1"):
        """An import that must succeed: returns (client, record fields)."""
        client = self.connect(sim)
        client.send(import_request(busid))
        head = client.read(8)
        self.assertEqual(head, bytes.fromhex("0001000300000000"))
        record = client.read(RECORD_SIZE)
        self.assertEqual(len(record), RECORD_SIZE)
        return client, decode_record(record)

    def release(self, sim, busid):
        """(header, the rest up to the end of the stream) of one release exchange."""
        client = self.connect(sim)
        client.send(release_request(busid))
        head = client.read(8)
        rest = client.read(100)
        client.close()
        return head, rest

    def events_of(self, sim, name, conn=None):
        return [e for e in sim.events() if e["event"] == name and (conn is None or e["conn"] == conn)]

    def sample_document(self, **per_device):
        """The sample device file with extra keys per bus id: {"1-1": {"import": "busy"}}."""
        with open(SAMPLE, encoding="utf-8") as f:
            document = json.load(f)
        for device in document["devices"]:
            device.update(per_device.get(device["busId"], {}))
        return document


# --- import ---------------------------------------------------------------------------------------

class ImportTests(ImportTestCase):
    # Each case: bus id asked for, options, extra device-file keys per bus id, then what comes back:
    #   reply: (version, command, status) of the header, or None when nothing is sent
    #   record: the bus id text the record carries (None: no record)
    #   after: "served" (the connection answers a device descriptor request), "closed" (ends
    #          right after the reply) or "held" (stays open and quiet, logging what arrives)
    #   reason: the "closed" event's reason, mode: the "import" event's mode
    CASES = [
        dict(name="normal", busid="1-1", reply=(1, 3, 0), record="1-1", after="served",
             reason="client_closed", mode="normal"),
        dict(name="second device", busid="1-2", reply=(1, 3, 0), record="1-2", after="served",
             reason="client_closed", mode="normal"),
        dict(name="held by another host still imports", busid="2-1", reply=(1, 3, 0),
             record="2-1", after="served", reason="client_closed", mode="normal"),
        dict(name="busy", busid="1-1", args=["--import", "1-1=busy"], reply=(1, 3, 2),
             after="closed", reason="import_failed", mode="busy"),
        dict(name="nodev", busid="1-2", args=["--import", "1-2=nodev"], reply=(1, 3, 4),
             after="closed", reason="import_failed", mode="nodev"),
        dict(name="any status", busid="1-1", args=["--import", "1-1=status:7"], reply=(1, 3, 7),
             after="closed", reason="import_failed", mode="status:7"),
        dict(name="largest status in hex", busid="1-1", args=["--import", "1-1=status:0xffffffff"],
             reply=(1, 3, 0xFFFFFFFF), after="closed", reason="import_failed",
             mode="status:0xffffffff"),
        dict(name="status 0 without a record", busid="1-1", args=["--import", "1-1=status:0"],
             reply=(1, 3, 0), after="closed", reason="import_failed", mode="status:0"),
        dict(name="unknown bus id", busid="9-9", reply=(1, 3, 4), after="closed",
             reason="import_failed", mode="nodev"),
        dict(name="empty bus id", busid="", reply=(1, 3, 4), after="closed",
             reason="import_failed", mode="nodev"),
        dict(name="wrong bus id", busid="1-1", args=["--import", "1-1=wrong-busid"],
             reply=(1, 3, 0), record="wrong-1-1", after="served", reason="client_closed",
             mode="wrong-busid"),
        dict(name="wrong version", busid="2-1", args=["--import", "2-1=wrong-version"],
             reply=(0x0111, 3, 0), record="2-1", after="served", reason="client_closed",
             mode="wrong-version"),
        dict(name="silent", busid="1-1", args=["--import", "1-1=silent"], reply=None,
             after="held", reason="client_closed", mode="silent"),
        dict(name="close", busid="1-1", args=["--import", "1-1=close"], reply=None,
             after="closed", reason="import_close", mode="close"),
        dict(name="busy from the file", busid="1-2", file={"1-2": {"import": "busy"}},
             reply=(1, 3, 2), after="closed", reason="import_failed", mode="busy"),
        dict(name="status from the file", busid="2-1", file={"2-1": {"import": "status:0x10"}},
             reply=(1, 3, 16), after="closed", reason="import_failed", mode="status:0x10"),
        dict(name="silent from the file", busid="1-1", file={"1-1": {"import": "silent"}},
             reply=None, after="held", reason="client_closed", mode="silent"),
        dict(name="file mode of another bus id", busid="1-1", file={"1-2": {"import": "close"}},
             reply=(1, 3, 0), record="1-1", after="served", reason="client_closed",
             mode="normal"),
        dict(name="command line over the file", busid="1-1", args=["--import", "1-1=nodev"],
             file={"1-1": {"import": "busy"}}, reply=(1, 3, 4), after="closed",
             reason="import_failed", mode="nodev"),
        dict(name="last command line mode wins", busid="1-1",
             args=["--import", "1-1=busy", "--import", "1-1=normal"], reply=(1, 3, 0),
             record="1-1", after="served", reason="client_closed", mode="normal"),
        dict(name="file modes ignored", busid="1-1", args=["--ignore-file-faults"],
             file={"1-1": {"import": "close"}}, reply=(1, 3, 0), record="1-1", after="served",
             reason="client_closed", mode="normal"),
    ]

    def test_modes(self):
        for case in self.CASES:
            with self.subTest(case["name"]):
                devices = self.sample_document(**case["file"]) if "file" in case else SAMPLE
                sim = self.simulator(case.get("args", []), devices)
                self.check_case(sim, case)
                self.assertEqual(sim.signal(signal.SIGTERM), 0)

    def check_case(self, sim, case):
        client = self.connect(sim)
        client.send(import_request(case["busid"]))
        if case["reply"] is not None:
            self.assertEqual(HEADER.unpack(client.read(8)), case["reply"])
        if case.get("record") is not None:
            record = decode_record(client.read(RECORD_SIZE))
            self.assertEqual(record["busId"], padded(case["record"], BUSID_WIDTH))
            want = next(d for d in SAMPLE_DEVICES if d["busId"] == padded(case["busid"], 32))
            for name in want:
                if name not in ("busId", "interfaces"):
                    self.assertEqual(record[name], want[name], name)
        if case["after"] == "served":
            # Nothing more than the record (no interface records), until a command comes.
            self.assertTrue(client.quiet_for(QUIET / 2))
            status, actual, data = client.transfer(setup_bytes=get_descriptor(1, length=64),
                                                   length=64)
            self.assertEqual((status, actual, data[:2]), (0, 18, b"\x12\x01"))
            client.close()
        elif case["after"] == "held":
            self.assertTrue(client.quiet_for(QUIET))
            client.send(b"more")
            sim.wait_event(lambda e: e["event"] == "received" and e["bytes"] == "6d6f7265")
            client.close()
        else:
            self.assertTrue(client.at_eof())
        closed = sim.wait_closed(1)
        self.assertEqual(closed["reason"], case["reason"])
        event, = self.events_of(sim, "import")
        self.assertEqual((event["busid"], event["mode"]), (case["busid"], case["mode"]))
        self.assertEqual(event["imported"], case.get("record") is not None)
        if case["reply"] is not None:
            self.assertEqual((event["version"], event["status"]), case["reply"][::2])
        self.assertEqual(event["bytes_sent"],
                         0 if case["reply"] is None else 8 + (RECORD_SIZE if "record" in case else 0))

    def test_request_log_and_bus_id_field(self):
        # (bytes after the header, bus id the log shows, whether it names a sample device)
        cases = [
            (padded("1-2", 32), "1-2", True),
            (b"1-2\0" + b"\xaa" * 28, "1-2", True),          # bytes after the zero do not count
            (b"1-2" * 10 + b"xy", "1-21-21-21-21-21-21-21-21-21-2xy", False),
            (b"\xff1-1" + b"\0" * 28, "\\xff1-1", False),
        ]
        sim = self.simulator()
        for conn, (field, text, known) in enumerate(cases, start=1):
            with self.subTest(text):
                client = self.connect(sim)
                client.send(HEADER.pack(1, 0x8003, 0) + field)
                self.assertEqual(HEADER.unpack(client.read(8))[2], 0 if known else 4)
                client.close()
                sim.wait_closed(conn)
                request, = self.events_of(sim, "request", conn)
                self.assertEqual(request["bytes"], "0001800300000000" + field.hex())
                self.assertEqual((request["version"], request["command"], request["status"]),
                                 (1, "0x8003", 0))
                self.assertEqual((request["busid"], request["busid_field"], request["complete"]),
                                 (text, field.hex(), True))

    def test_request_cut_short(self):
        # The header, then part of the bus id field, then the client's end of the stream.
        for cut in (0, 1, 31):
            with self.subTest(cut=cut):
                sim = self.simulator()
                client = self.connect(sim)
                payload = import_request("1-1")[:8 + cut]
                client.send(payload)
                client.sock.shutdown(socket.SHUT_WR)
                self.assertTrue(client.at_eof())
                self.assertEqual(sim.wait_closed(1)["reason"], "short_request")
                request, = self.events_of(sim, "request")
                self.assertEqual((request["bytes"], request["complete"]), (payload.hex(), False))
                self.assertEqual(self.events_of(sim, "import"), [])

    def test_sample_records(self):
        sim = self.simulator()
        for want in SAMPLE_DEVICES:
            busid = want["busId"].rstrip(b"\0").decode()
            with self.subTest(busid):
                client, record = self.do_import(sim, busid)
                for name in want:
                    if name != "interfaces":
                        self.assertEqual(record[name], want[name], name)
                client.close()

    def test_second_import_of_an_imported_device(self):
        # While the first connection is open the bus id is busy (after a short wait for it to end);
        # once its client closes it, the bus id imports again. Other bus ids are not affected.
        sim = self.simulator()
        first, _ = self.do_import(sim, "1-1")
        other, _ = self.do_import(sim, "1-2")
        second = self.connect(sim)
        second.send(import_request("1-1"))
        self.assertEqual(second.read(8), bytes.fromhex("0001000300000002"))
        self.assertTrue(second.at_eof())
        busy = self.events_of(sim, "import", 3)[0]
        self.assertEqual((busy["status"], busy["held_by"], busy["imported"]), (2, 1, False))
        first.close()
        third, record = self.do_import(sim, "1-1")
        self.assertEqual(record["busId"], padded("1-1", 32))
        self.assertEqual(sim.wait_closed(1)["reason"], "client_closed")
        self.assertEqual(third.transfer(setup_bytes=get_descriptor(1), length=255)[1], 18)
        self.assertEqual(other.transfer(setup_bytes=get_descriptor(1), length=255)[1], 18)

    def test_shutdown_with_an_imported_device(self):
        sim = self.simulator()
        client, _ = self.do_import(sim)
        self.assertEqual(sim.signal(signal.SIGTERM), 0)
        self.assertTrue(client.at_eof())
        self.assertEqual(sim.wait_closed(1)["reason"], "shutdown")


# --- transfers on the imported device's connection ------------------------------------------------

# Devices for the descriptor cases: the sample's three and these.
EXTRA_DEVICES = [
    device_entry(busId="3-1", speed=5, bcdUSB="0x0310", bDeviceClass=0xEF, bDeviceSubclass=2,
                 bDeviceProtocol=1, bConfigurationValue=2, bNumConfigurations=1,
                 idVendor="0x1d6b", idProduct="0x0104", bcdDevice="0x0510", serial="", product="",
                 bNumInterfaces=2,
                 interfaces=[interface_entry(3, 1, 2, 0), interface_entry(10, 0, 0, 0)]),
    device_entry(busId="3-2", bNumInterfaces=0, interfaces=[], product="Ünïcødé ☃",
                 serial="S" * 200),
    device_entry(busId="3-3", speed=2, bNumInterfaces=17,
                 interfaces=[interface_entry(3 if i % 2 else 8, i, i, 0) for i in range(17)]),
]


class TransferTests(ImportTestCase):
    def descriptor_document(self):
        with open(SAMPLE, encoding="utf-8") as f:
            document = json.load(f)
        document["devices"] += EXTRA_DEVICES
        return document

    def test_device_descriptor(self):
        document = self.descriptor_document()
        sim = self.simulator(devices=document)
        for entry in document["devices"]:
            with self.subTest(entry["busId"]):
                client, _ = self.do_import(sim, entry["busId"])
                status, actual, data = client.transfer(setup_bytes=get_descriptor(1, length=0x40),
                                                       length=0x40)
                self.assertEqual((status, actual, len(data)), (0, DEVICE_DESCRIPTOR_LENGTH, 18))
                fields = struct.unpack("<BBHBBBBHHHBBBB", data)
                want = (18, 1, number(entry.get("bcdUSB", 0x0200)), entry["bDeviceClass"],
                        entry["bDeviceSubclass"], entry["bDeviceProtocol"], 64,
                        number(entry["idVendor"]), number(entry["idProduct"]),
                        number(entry["bcdDevice"]), 0, 1 if entry["product"] else 0,
                        2 if entry["serial"] else 0, entry["bNumConfigurations"])
                self.assertEqual(fields, want)
                # Cut to wLength, and to the transfer's buffer when that is shorter.
                self.assertEqual(client.transfer(setup_bytes=get_descriptor(1, length=8),
                                                 length=64), (0, 8, data[:8]))
                self.assertEqual(client.transfer(setup_bytes=get_descriptor(1, length=18),
                                                 length=3), (0, 3, data[:3]))
                client.close()

    def test_configuration_descriptor(self):
        document = self.descriptor_document()
        sim = self.simulator(devices=document)
        for entry in document["devices"]:
            with self.subTest(entry["busId"]):
                endpoints = expected_endpoints(entry)
                total = 9 + sum(9 + 7 * len(e) for e in endpoints)
                client, _ = self.do_import(sim, entry["busId"])
                status, actual, head = client.transfer(setup_bytes=get_descriptor(2, length=9),
                                                       length=9)
                self.assertEqual((status, actual), (0, 9))
                self.assertEqual(struct.unpack("<BBHBBBBB", head),
                                 (9, 2, total, len(entry["interfaces"]),
                                  entry["bConfigurationValue"], 0, 0x80, 50))
                status, actual, data = client.transfer(
                    setup_bytes=get_descriptor(2, length=0xFFFF), length=0xFFFF)
                self.assertEqual((status, actual, len(data)), (0, total, total))
                self.assertEqual(data[:9], head)
                parts = walk_descriptors(data)
                self.assertEqual(parts[0][0], 2)
                got, at = [], 1
                for number_, interface in enumerate(entry["interfaces"]):
                    kind, raw = parts[at]
                    self.assertEqual((kind, len(raw)), (4, 9))
                    self.assertEqual(tuple(raw[2:9]), (number_, 0, len(endpoints[number_]),
                                                       number(interface["bInterfaceClass"]),
                                                       number(interface["bInterfaceSubclass"]),
                                                       number(interface["bInterfaceProtocol"]),
                                                       0))
                    at += 1
                    found = []
                    for _ in range(raw[4]):
                        kind, raw = parts[at]
                        self.assertEqual((kind, len(raw)), (5, 7))
                        found.append((raw[2], raw[3], struct.unpack_from("<H", raw, 4)[0]))
                        at += 1
                    got.append(found)
                self.assertEqual(at, len(parts))
                self.assertEqual(got, endpoints)
                # A cut in the middle of the whole.
                cut = min(total, 20)
                self.assertEqual(client.transfer(setup_bytes=get_descriptor(2, length=cut),
                                                 length=255), (0, cut, data[:cut]))
                client.close()

    def test_control_requests(self):
        # (name, setup, buffer length, direction, OUT data, status, IN data or its length)
        product = "Cruzer Blade".encode("utf-16-le")
        serial = "4C530001230519117215".encode("utf-16-le")
        cases = [
            ("languages", get_descriptor(3, 0), 255, 1, b"", 0, bytes.fromhex("04030904")),
            ("product", get_descriptor(3, 1, language=0x409), 255, 1, b"", 0,
             bytes([2 + len(product), 3]) + product),
            ("serial", get_descriptor(3, 2, language=0x409), 255, 1, b"", 0,
             bytes([2 + len(serial), 3]) + serial),
            ("serial cut", get_descriptor(3, 2, length=4), 255, 1, b"", 0,
             bytes([2 + len(serial), 3]) + serial[:2]),
            ("no such string", get_descriptor(3, 3), 255, 1, b"", STALL, b""),
            ("second configuration", get_descriptor(2, 1), 255, 1, b"", STALL, b""),
            ("device qualifier", get_descriptor(6), 255, 1, b"", STALL, b""),
            ("HID report descriptor", setup(0x81, 6, 0x2200, 0, 64), 64, 1, b"", STALL, b""),
            ("get configuration before", setup(0x80, 8, 0, 0, 1), 1, 1, b"", 0, b"\0"),
            ("set configuration", setup(0x00, 9, 1), 0, 0, b"", 0, b""),
            ("get configuration after", setup(0x80, 8, 0, 0, 1), 1, 1, b"", 0, b"\1"),
            ("set a configuration it has not", setup(0x00, 9, 3), 0, 0, b"", STALL, b""),
            ("get status", setup(0x80, 0, 0, 0, 2), 2, 1, b"", 0, b"\0\0"),
            ("get interface status", setup(0x81, 0, 0, 0, 2), 2, 1, b"", 0, b"\0\0"),
            ("get interface", setup(0x81, 10, 0, 0, 1), 1, 1, b"", 0, b"\0"),
            ("set interface", setup(0x01, 11, 0, 0), 0, 0, b"", 0, b""),
            ("clear endpoint halt", setup(0x02, 1, 0, 0x81), 0, 0, b"", 0, b""),
            ("set address", setup(0x00, 5, 7), 0, 0, b"", 0, b""),
            ("vendor IN", setup(0xC0, 1, 0, 0, 4), 4, 1, b"", STALL, b""),
            ("vendor OUT with data", setup(0x40, 1, 0, 0, 4), 4, 0, b"\1\2\3\4", STALL, b""),
            ("class request", setup(0x21, 0x0A, 0, 0), 0, 0, b"", STALL, b""),
        ]
        sim = self.simulator()
        client, _ = self.do_import(sim, "1-1")
        for index, (name, setup_bytes, length, direction, out, status, want) in enumerate(cases):
            with self.subTest(name):
                seqnum = struct.pack("<I", 100 + index)
                got = client.transfer(seqnum, setup_bytes=setup_bytes, length=length,
                                      direction=direction, data=out)
                self.assertEqual(got, (status, len(want) if direction else 0, want))
                submit_event = sim.wait_event(
                    lambda e: e["event"] == "submit" and e["seqnum"] == seqnum.hex())
                self.assertEqual(submit_event["setup"], setup_bytes.hex())
                self.assertEqual(submit_event["data"], out.hex())
                self.assertEqual(submit_event["transfer_buffer_length"], length)

    def test_other_endpoints(self):
        # The flash drive has bulk IN and OUT endpoints numbered 1; the keyboard's second interface
        # an interrupt IN endpoint numbered 2. (bus id, endpoint, direction, length, OUT data,
        # status, actual_length)
        payload = bytes(range(256)) * 2
        cases = [
            ("1-1", 1, 0, len(payload), payload, 0, len(payload)),
            ("1-1", 1, 1, 512, b"", 0, 0),
            ("1-1", 2, 1, 512, b"", STALL, 0),
            ("1-1", 2, 0, 3, b"abc", STALL, 0),
            ("1-2", 2, 1, 8, b"", 0, 0),
            ("1-2", 2, 0, 1, b"x", STALL, 0),
            ("1-2", 15, 1, 8, b"", STALL, 0),
        ]
        sim = self.simulator()
        clients = {busid: self.do_import(sim, busid)[0] for busid in ("1-1", "1-2")}
        for busid, endpoint, direction, length, out, status, actual in cases:
            with self.subTest(busid=busid, endpoint=endpoint, direction=direction):
                got = clients[busid].transfer(endpoint=endpoint, direction=direction,
                                              length=length, data=out,
                                              setup_bytes=b"\x80\6\0\1\0\0\x12\0")
                self.assertEqual(got, (status, actual, b""))
        logged = [e for e in self.events_of(sim, "submit") if e["endpoint"] == 1 and not e["direction"]]
        self.assertEqual(logged[0]["data"], payload.hex())

    def test_sequence_numbers_echoed_and_logged(self):
        # The client writes the sequence number least-significant byte first; the box must neither
        # read a value into it nor reorder it.
        seqnums = [bytes.fromhex(h) for h in ("ffffff07", "00000008", "01000008", "02000008")]
        sim = self.simulator()
        client, _ = self.do_import(sim, "1-2")
        sent = []
        for seqnum in seqnums:
            command = submit(seqnum, get_descriptor(1, length=18), length=18, devid=0x00010003)
            sent.append(command)
            client.send(command)
            fields, data = client.read_reply()
            self.assertEqual(fields[1], seqnum)
            self.assertEqual(len(data), 18)
        client.close()
        sim.wait_closed(1)
        submits = self.events_of(sim, "submit", 1)
        self.assertEqual([e["seqnum"] for e in submits], ["ffffff07", "00000008", "01000008", "02000008"])
        self.assertEqual([e["header"] for e in submits], [c.hex() for c in sent])
        for event in submits:
            self.assertEqual((event["devid"], event["direction"], event["endpoint"]), (0x00010003, 1, 0))
            self.assertEqual(event["setup"], "8006000100001200")
            self.assertEqual(event["control"]["name"], "GET_DESCRIPTOR")
            self.assertEqual((event["control"]["wValue"], event["control"]["wLength"]), (0x100, 18))
        replies = self.events_of(sim, "ret_submit", 1)
        self.assertEqual([(e["seqnum"], e["status"], e["actual_length"]) for e in replies],
                         [(s.hex(), 0, 18) for s in seqnums])
        self.assertTrue(replies[0]["data"].startswith("1201"))

    def test_commands_back_to_back(self):
        # Twenty commands in one write, unlinks among them; the replies come in order.
        sim = self.simulator()
        client, _ = self.do_import(sim, "1-1")
        batch, want = b"", []
        for i in range(20):
            seqnum = struct.pack("<I", 0x07FFFFF0 + i)
            if i % 5 == 4:
                batch += UNLINK.pack(2, seqnum, 0x00010002, 0, 0, struct.pack("<I", 0x07FFFFF0 + i - 1),
                                     b"\0" * 24)
                want.append((4, seqnum, 0))
            else:
                batch += submit(seqnum, get_descriptor(2, length=0xFF), length=0xFF)
                want.append((3, seqnum, 32))
        client.send(batch)
        got = []
        for _ in want:
            fields, data = client.read_reply()
            got.append((fields[0], fields[1], 0 if fields[0] == 4 else len(data)))
            if fields[0] == 4:
                self.assertEqual((fields[5], fields[6]), (0, b"\0" * 24))
        self.assertEqual(got, want)
        unlinks = self.events_of(sim, "unlink", 1)
        self.assertEqual([e["unlink_seqnum"] for e in unlinks],
                         [struct.pack("<I", 0x07FFFFF0 + i - 1).hex() for i in (4, 9, 14, 19)])
        self.assertEqual(len(self.events_of(sim, "ret_unlink", 1)), 4)

    def test_ends_of_the_connection(self):
        # (name, what the client sends after the import, closed reason, event it leaves)
        cases = [
            ("client closes", b"", "client_closed", None),
            ("half a header", submit(b"\0\0\0\1")[:30], "client_closed", "short_command"),
            ("unknown command", struct.pack(">I", 9) + b"\0" * 44, "unknown_command",
             "unknown_command"),
            ("another import", import_request("1-1") + b"\0" * 8, "unknown_command",
             "unknown_command"),
            ("OUT data cut", submit(b"\0\0\0\1", direction=0, endpoint=1, length=100,
                                    data=b"z" * 50), "client_closed", "submit"),
            ("OUT far too long", submit(b"\0\0\0\1", direction=0, endpoint=1, length=0xFFFFFFFF),
             "bad_command", "bad_command"),
        ]
        for name, payload, reason, event in cases:
            with self.subTest(name):
                sim = self.simulator()
                client, _ = self.do_import(sim, "1-1")
                client.send(payload)
                if reason == "client_closed":
                    client.sock.shutdown(socket.SHUT_WR)
                self.assertTrue(client.at_eof())
                self.assertEqual(sim.wait_closed(1)["reason"], reason)
                if event is not None:
                    logged, = self.events_of(sim, event, 1)
                    shown = logged.get("bytes") or logged.get("header")
                    self.assertEqual(shown, payload[:48].hex())
                self.assertEqual(self.events_of(sim, "ret_submit"), [])
                client.close()


# --- release --------------------------------------------------------------------------------------

class ReleaseTests(ImportTestCase):
    # Each case: options, whether 1-1 is imported first, bus id to release, then:
    #   reply: the whole reply (hex), or None for nothing; ends: whether the device's connection
    #   is ended by it; reason: the release connection's "closed" reason
    CASES = [
        dict(name="imported", imported=True, busid="1-1", reply="000100060000000000000000",
             ends=True, reason="done"),
        dict(name="not imported", busid="1-1", reply="0001000600000000ffffffff", reason="done"),
        dict(name="another bus id than the imported one", imported=True, busid="1-2",
             reply="0001000600000000ffffffff", reason="done"),
        dict(name="unknown bus id", busid="7-7", reply="0001000600000000ffffffff", reason="done"),
        dict(name="status", args=["--release", "1-1=status:3"], imported=True, busid="1-1",
             reply="0001000600000003", reason="done"),
        dict(name="code", args=["--release", "1-1=code:-22"], imported=True, busid="1-1",
             reply="0001000600000000ffffffea", ends=True, reason="done"),
        dict(name="code when not imported", args=["--release", "1-1=code:0x7fffffff"],
             busid="1-1", reply="00010006000000007fffffff", reason="done"),
        dict(name="close", args=["--release", "1-1=close"], imported=True, busid="1-1",
             reply="", reason="release_close"),
        dict(name="silent", args=["--release", "1-1=silent"], imported=True, busid="1-1",
             reply=None, reason="client_closed"),
        dict(name="mode from the file", file={"1-1": {"release": "status:1"}}, busid="1-1",
             reply="0001000600000001", reason="done"),
        dict(name="import mode does not touch release", args=["--import", "1-1=busy"],
             busid="1-1", reply="0001000600000000ffffffff", reason="done"),
    ]

    def test_modes(self):
        for case in self.CASES:
            with self.subTest(case["name"]):
                devices = self.sample_document(**case["file"]) if "file" in case else SAMPLE
                sim = self.simulator(case.get("args", []), devices)
                device = self.do_import(sim, "1-1")[0] if case.get("imported") else None
                client = self.connect(sim)
                client.send(release_request(case["busid"]))
                if case["reply"] is None:
                    self.assertTrue(client.quiet_for(QUIET))
                    client.close()
                else:
                    self.assertEqual(client.read(100).hex(), case["reply"])
                conn = 2 if device else 1
                self.assertEqual(sim.wait_closed(conn)["reason"], case["reason"])
                event, = self.events_of(sim, "release", conn)
                self.assertEqual(event["released"], case.get("ends", False))
                if device is not None:
                    if case.get("ends"):
                        self.assertTrue(device.at_eof())
                        self.assertEqual(sim.wait_closed(1)["reason"], "released")
                        self.assertEqual(event["released_conn"], 1)
                    else:
                        self.assertEqual(device.transfer(setup_bytes=get_descriptor(1),
                                                         length=18)[1], 18)
                self.assertEqual(sim.signal(signal.SIGTERM), 0)

    def test_release_then_import_again(self):
        sim = self.simulator()
        for round_ in range(3):
            with self.subTest(round=round_):
                device, _ = self.do_import(sim, "2-1")
                self.assertEqual(device.transfer(setup_bytes=get_descriptor(1), length=18)[0], 0)
                head, rest = self.release(sim, "2-1")
                self.assertEqual(head + rest, bytes.fromhex("000100060000000000000000"))
                self.assertTrue(device.at_eof())
        head, rest = self.release(sim, "2-1")
        self.assertEqual(rest, b"\xff\xff\xff\xff")
        events = self.events_of(sim, "release")
        self.assertEqual([e["code"] for e in events], [0, 0, 0, -1])
        self.assertEqual([e["busid"] for e in events], ["2-1"] * 4)
        request = [e for e in self.events_of(sim, "request") if e["command"] == "0x8006"][0]
        self.assertEqual(request["bytes"], release_request("2-1").hex())


# --- the reply delay ------------------------------------------------------------------------------

REPLY_DELAY = 0.4


class ReplyDelayTests(ImportTestCase):
    def check_delays(self, sim):
        """Every reply (device list, import, each transfer, release) comes REPLY_DELAY late."""
        client = self.connect(sim)
        client.send(bytes.fromhex("0001800500000000"))
        self.assertEqual(len(client.read(12)), 12)
        self.assertGreaterEqual(time.monotonic() - client.sent_at, REPLY_DELAY * 0.95)
        client.close()

        device = self.connect(sim)
        device.send(import_request("1-1"))
        self.assertEqual(len(device.read(8 + RECORD_SIZE)), 8 + RECORD_SIZE)
        self.assertGreaterEqual(time.monotonic() - device.sent_at, REPLY_DELAY * 0.95)
        for seqnum in (b"\0\0\0\1", b"\1\0\0\0"):
            device.transfer(seqnum, setup_bytes=get_descriptor(1), length=18)
            self.assertGreaterEqual(time.monotonic() - device.sent_at, REPLY_DELAY * 0.95)
        # Four commands at once: each reply is late by the delay, not by the delays before it.
        device.send(b"".join(submit(struct.pack("<I", i), get_descriptor(1), length=18)
                             for i in range(4)))
        for i in range(4):
            fields, _ = device.read_reply()
            self.assertEqual(fields[1], struct.pack("<I", i))
        elapsed = time.monotonic() - device.sent_at
        self.assertGreaterEqual(elapsed, REPLY_DELAY * 0.95)
        self.assertLess(elapsed, REPLY_DELAY * 3)

        release = self.connect(sim)
        release.send(release_request("1-1"))
        self.assertEqual(release.read(12).hex(), "000100060000000000000000")
        self.assertGreaterEqual(time.monotonic() - release.sent_at, REPLY_DELAY * 0.95)
        self.assertTrue(device.at_eof())

    def test_from_the_command_line(self):
        sim = self.simulator(["--reply-delay", str(REPLY_DELAY)])
        self.check_delays(sim)
        listening = sim.events()[0]
        self.assertEqual((listening["reply_delay"], listening["faults"]), (REPLY_DELAY, ["reply_delay"]))

    def test_from_the_file(self):
        document = self.sample_document()
        document["faults"] = {"replyDelay": REPLY_DELAY}
        self.check_delays(self.simulator(devices=document))

    def test_failed_import_and_refusals_are_delayed_too(self):
        sim = self.simulator(["--reply-delay", str(REPLY_DELAY), "--import", "1-2=busy",
                              "--release", "1-2=status:9"])
        for payload, want in ((import_request("1-2"), "0001000300000002"),
                              (import_request("8-8"), "0001000300000004"),
                              (release_request("1-2"), "0001000600000009")):
            with self.subTest(want):
                client = self.connect(sim)
                client.send(payload)
                self.assertEqual(client.read(100).hex(), want)
                self.assertGreaterEqual(time.monotonic() - client.sent_at, REPLY_DELAY * 0.95)

    def test_release_drops_replies_still_waiting(self):
        # A release ends the device's connection at once: the reply to a submit still waiting for
        # its time is not sent, and the release reply is late by one delay only.
        sim = self.simulator(["--reply-delay", str(REPLY_DELAY)])
        device = self.connect(sim)
        device.send(import_request("1-1"))
        self.assertEqual(len(device.read(8 + RECORD_SIZE)), 8 + RECORD_SIZE)
        device.send(submit(b"\0\0\0\1", get_descriptor(1), length=18))
        sim.wait_event(lambda e: e["event"] == "submit")
        release = self.connect(sim)
        release.send(release_request("1-1"))
        self.assertEqual(release.read(12).hex(), "000100060000000000000000")
        self.assertLess(time.monotonic() - release.sent_at, REPLY_DELAY * 1.7)
        self.assertEqual(device.read(48), b"")
        self.assertEqual(sim.wait_closed(1)["reason"], "released")
        self.assertEqual(self.events_of(sim, "ret_submit"), [])

    def test_shutdown_while_replies_wait(self):
        sim = self.simulator(["--reply-delay", "30"])
        client = self.connect(sim)
        client.send(import_request("1-1"))
        sim.wait_event(lambda e: e["event"] == "request")
        started = time.monotonic()
        self.assertEqual(sim.signal(signal.SIGTERM), 0)
        self.assertLess(time.monotonic() - started, 5.0)
        self.assertEqual(client.read(100), b"")


# --- start-up -------------------------------------------------------------------------------------

class ImportStartupTests(ImportTestCase):
    def test_bad_options(self):
        cases = [
            (["--import", "9-9=busy"], "--import: no device with bus id '9-9'"),
            (["--release", "9-9=close"], "--release: no device with bus id '9-9'"),
            (["--import", "1-1=bogus"], "unknown mode 'bogus'"),
            (["--import", "1-1"], "expected BUSID=MODE"),
            (["--import", "=busy"], "expected BUSID=MODE"),
            (["--import", "1-1=status:-1"], "status:-1 is out of range"),
            (["--import", "1-1=status:x"], "'x' is not a number"),
            (["--import", "%s=busy" % ("1" * 33)], "longer than 32 bytes"),
            (["--release", "1-1=wrong-busid"], "unknown mode 'wrong-busid'"),
            (["--release", "1-1=busy"], "unknown mode 'busy'"),
            (["--release", "1-1=code:2147483648"], "out of range"),
            (["--reply-delay", "-1"], "--reply-delay: expected a number of seconds"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = self.run_to_exit(args)
                self.assertEqual((status, out), (2, ""))
                self.assertIn(message, err)

    def test_bad_device_files(self):
        cases = [
            ({"import": "bogus"}, "devices[0].import: unknown mode 'bogus'"),
            ({"import": 4}, "devices[0].import: expected a mode"),
            ({"release": "nodev"}, "devices[0].release: unknown mode 'nodev'"),
            ({"bcdUSB": "0x10000"}, "devices[0].bcdUSB: 65536 is out of range"),
            ({"bcdUSB": "2.0"}, "devices[0].bcdUSB: expected an integer"),
            ({"bcdUsb": 512}, "devices[0]: unknown field 'bcdUsb'"),
        ]
        for extra, message in cases:
            with self.subTest(extra=extra):
                status, out, err = self.run_to_exit(devices={"devices": [device_entry(**extra)]})
                self.assertEqual((status, out), (2, ""))
                self.assertIn(message, err)
        status, _, err = self.run_to_exit(devices={"devices": [], "faults": {"replyDelay": "1"}})
        self.assertEqual(status, 2)
        self.assertIn("faults.replyDelay", err)

    def test_listening_event_names_the_modes(self):
        document = self.sample_document(**{"1-2": {"import": "silent", "release": "code:4"}})
        sim = self.simulator(["--import", "1-1=wrong-version"], document)
        listening = sim.events()[0]
        self.assertEqual(listening["import_modes"], {"1-1": "wrong-version", "1-2": "silent"})
        self.assertEqual(listening["release_modes"], {"1-2": "code:4"})
        self.assertEqual(listening["reply_delay"], 0)


if __name__ == "__main__":
    unittest.main()
