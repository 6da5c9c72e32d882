"""End-to-end tests of the driver emulator (tools/vhci-emu): started as its own process on a scratch
socket, spoken to with the framed protocol of tools/vhci-emu/PROTOCOL.md from a plain Python socket,
its records read back with a layout written out here, apart from the emulator's own code, so that
one mistake cannot hide in both. For the data channel the test plays the attacher and the box: it
reads the emulator's CMD_SUBMIT from the plug-in connection and writes the RET_SUBMIT.

Meant to run inside a network namespace (scripts/run-tests); nothing here uses the network.
"""

import os
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import time
import unittest

import harness
from usbip_wire import HEADER_SIZE, padded, ret_submit

EMULATOR = os.path.join(harness.BUILD_DIR, "vhci-emu")
IO_TIMEOUT = 10.0          # only there to stop a hang
SHORT_WAIT = 0.5           # the reply time limit the timing cases give the emulator, in seconds

PLUGIN = 0x2A4000
UNPLUG = 0x2A4004
PORT_COUNT = 0x2A400C
PORT_RECORDS = 0x2A4010
TEST_GET_DESCRIPTOR = 0x2A4F00

NO_SUCH_FUNCTION, NO_DEVICE, NO_FREE_PORT, BAD_ARGUMENT = 1, 2, 38, 87

# --- records, written out from the byte layout ----------------------------------------------------

RECORD_SIZE = 92
RECORD_FORMAT = "<b3xIHHB32s46sx"   # port, status, vendor, product, speed, busid, host
assert struct.calcsize(RECORD_FORMAT) == RECORD_SIZE


def device_descriptor(bcd_usb=0x0200, vendor=0x0781, product=0x5567):
    # bLength, type, bcdUSB, class, subclass, protocol, max packet, vendor, product, bcdDevice,
    # manufacturer, product and serial string indexes, configurations
    return struct.pack("<BBHBBBBHHHBBBB", 18, 1, bcd_usb, 0, 0, 0, 64, vendor, product, 0x0100, 1, 2, 3, 1)


def config_descriptor(endpoints=1):
    """A configuration with one interface and its bulk endpoints: 9 + 9 + 7 per endpoint bytes."""
    interface = struct.pack("<BBBBBBBBB", 9, 4, 0, 0, endpoints, 8, 6, 0x50, 0)
    body = interface + b"".join(struct.pack("<BBBBHB", 7, 5, 0x81 + i, 2, 512, 0) for i in range(endpoints))
    return struct.pack("<BBHBBBBB", 9, 2, 9 + len(body), 1, 1, 0, 0x80, 50) + body


def bare_config_descriptor():
    return struct.pack("<BBHBBBBB", 9, 2, 9, 0, 1, 0, 0x80, 50)


def plugin_record(busid="1-1", host="10.0.0.2", devid=0x00010002, device=None, config=None, serial="SN-0001"):
    device = device if device is not None else device_descriptor()
    config = config if config is not None else config_descriptor()
    size = 367 + len(config)
    record = bytearray(size)
    record[0:32] = padded(busid, 32)
    record[32:78] = padded(host, 46)
    struct.pack_into("<II", record, 80, size, devid)
    record[88] = 0x7F   # whatever the caller leaves there, the emulator writes the port
    record[90:346] = padded(serial.encode("utf-16-le"), 256)
    record[346:364] = device
    record[364:364 + len(config)] = config
    return bytes(record)


def unplug_input(port):
    return struct.pack("<b3x", port)


def test_input(port, kind=1, length=18):
    return struct.pack("<bBH", port, kind, length)


def decode_records(data):
    return [struct.unpack_from(RECORD_FORMAT, data, at) for at in range(0, len(data), RECORD_SIZE)]


# --- talking to it --------------------------------------------------------------------------------

def recv_exact(sock, n):
    chunks, left = [], n
    while left:
        chunk = sock.recv(left)
        if not chunk:
            raise AssertionError("connection closed with %d of %d bytes missing" % (left, n))
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


def frame(code, data=b"", capacity=0):
    return struct.pack("<III", code, len(data), capacity) + data


def read_reply(sock):
    error, length = struct.unpack("<II", recv_exact(sock, 8))
    return error, recv_exact(sock, length)


def request(sock, code, data=b"", capacity=0):
    sock.sendall(frame(code, data, capacity))
    return read_reply(sock)


def wait_closed(test, sock):
    """Fails unless the peer closes sock (any bytes before the end are ignored)."""
    sock.settimeout(IO_TIMEOUT)
    try:
        while sock.recv(4096):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        test.fail("the emulator kept the connection open")


class Emulator:
    """One vhci-emu daemon in a scratch folder of its own."""

    def __init__(self, test, args=(), env=None, path=None, command_prefix=()):
        self.dir = harness.make_scratch_dir("vhci-emu-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.path = path or os.path.join(self.dir, "vhci.sock")
        self.env = dict(os.environ)
        for name in ("BRAMBLE_VHCI_SOCKET", "XDG_RUNTIME_DIR"):
            self.env.pop(name, None)
        for name, value in (env or {}).items():
            self.env[name] = value
        socket_args = [] if env is not None and path is None else ["--socket", self.path]
        self.command = list(command_prefix) + [EMULATOR] + socket_args + list(args)
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        self.process = None
        self.listening = None
        test.addCleanup(self.kill)

    def start(self):
        harness.require_file(EMULATOR, "vhci-emu binary in %s" % harness.BUILD_DIR)
        with open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(self.command, env=self.env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=err, start_new_session=True)
        return self

    def first_line(self, timeout=IO_TIMEOUT):
        """The first line on standard output, "" when the process ends without one."""
        data, deadline = b"", time.monotonic() + timeout
        while not data.endswith(b"\n"):
            ready, _, _ = select.select([self.process.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                raise AssertionError("vhci-emu printed no line within %s s; stderr: %r" % (timeout, self.stderr()))
            chunk = os.read(self.process.stdout.fileno(), 1)
            if not chunk:
                break
            data += chunk
        return data.decode("utf-8", "replace")

    def started(self):
        self.start()
        line = self.first_line()
        if not line.startswith("listening on "):
            raise AssertionError("vhci-emu did not start: %r; stderr: %r" % (line, self.stderr()))
        self.listening = line[len("listening on "):].rstrip("\n")
        return self

    def connect(self, test):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(IO_TIMEOUT)
        sock.connect(self.path)
        test.addCleanup(sock.close)
        return sock

    def client(self, *args, timeout=30):
        return subprocess.run([EMULATOR, "--socket", self.path] + [str(a) for a in args], capture_output=True,
                              text=True, timeout=timeout)

    def client_in_background(self, *args):
        return subprocess.Popen([EMULATOR, "--socket", self.path] + [str(a) for a in args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def stop(self, signum=signal.SIGTERM):
        self.process.send_signal(signum)
        return self.wait_exit()

    def wait_exit(self, timeout=IO_TIMEOUT):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("vhci-emu still runs after %s s" % timeout) from None

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process:
            self.process.stdout.close()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


def finish(process):
    """(exit status, stdout, stderr) of a background client."""
    try:
        out, err = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        raise AssertionError("the client did not end") from None
    return process.returncode, out, err


class EmulatorTest(unittest.TestCase):
    ARGS = ()

    def setUp(self):
        self.emulator = Emulator(self, self.ARGS).started()
        self.sock = self.emulator.connect(self)

    def plug(self, record=None, sock=None):
        """Plugs a record (a good one by default) on a connection of its own unless sock is given;
        that connection is then the port's data channel. Returns the port."""
        sock = sock or self.emulator.connect(self)
        error, reply = request(sock, PLUGIN, record or plugin_record(), 376)
        self.assertEqual(error, 0)
        self.assertEqual(len(reply), 376)
        return reply[88]

    def records(self):
        error, data = request(self.sock, PORT_RECORDS, b"", 128 * RECORD_SIZE)
        self.assertEqual(error, 0)
        return decode_records(data)

    def plugged_ports(self):
        return [r[0] for r in self.records() if r[0] >= 0]


# --- the control requests -------------------------------------------------------------------------

class ControlRequestsTest(EmulatorTest):

    def test_plug_in_replies_with_the_record_start_and_the_port(self):
        cases = [  # (configuration descriptor, port expected)
            (config_descriptor(1), 1),
            (bare_config_descriptor(), 2),
            (config_descriptor(3), 3),
            (config_descriptor(30), 4),
        ]
        for config, port in cases:
            with self.subTest(config_length=len(config)):
                record = plugin_record(busid="2-%d" % port, config=config)
                error, reply = request(self.emulator.connect(self), PLUGIN, record, 376)
                self.assertEqual((error, len(reply)), (0, 376))
                self.assertEqual(reply[88], port)
                self.assertEqual(reply[:88] + reply[89:], record[:88] + record[89:376])

    def test_port_records_list_plugged_ports_with_their_device_fields(self):
        first = plugin_record(busid="1-1", host="10.0.0.2", device=device_descriptor(0x0200, 0x0781, 0x5567))
        second = plugin_record(busid="1-4.2", host="fe80::21b:21ff:fe3a:1", device=device_descriptor(0x0310, 0x1234, 0xABCD))
        third = plugin_record(busid="3-1", host="box.local", device=device_descriptor(0x0110, 0x046D, 0xC52B))
        self.assertEqual([self.plug(r) for r in (first, second, third)], [1, 2, 3])
        self.assertEqual(request(self.sock, UNPLUG, unplug_input(2)), (0, b""))
        error, data = request(self.sock, PORT_RECORDS, b"", 9 * RECORD_SIZE)
        self.assertEqual((error, len(data)), (0, 9 * RECORD_SIZE))
        records = decode_records(data)
        self.assertEqual(records[0], (1, 6, 0x0781, 0x5567, 3, padded("1-1", 32), padded("10.0.0.2", 46)))
        self.assertEqual(records[1], (3, 6, 0x046D, 0xC52B, 2, padded("3-1", 32), padded("box.local", 46)))
        end = (-1, 0, 0, 0, 0, b"\0" * 32, b"\0" * 46)
        self.assertEqual(records[2:], [end] * 7, "every record after the plugged ports marks the end")
        for at in range(0, len(data), RECORD_SIZE):
            self.assertEqual(data[at + 1:at + 4] + data[at + 91:at + 92], b"\0" * 4, "reserved bytes stay zero")

    def test_speed_code_follows_bcd_usb(self):
        cases = [(0x0320, 5), (0x0300, 5), (0x0210, 3), (0x0200, 3), (0x0110, 2), (0x0100, 2), (0x0101, 0),
                 (0x0000, 0)]
        for bcd_usb, speed in cases:
            with self.subTest(bcd_usb=hex(bcd_usb)):
                self.assertEqual(request(self.sock, UNPLUG, unplug_input(-1)), (0, b""))
                self.plug(plugin_record(device=device_descriptor(bcd_usb)))
                self.assertEqual(self.records()[0][4], speed)

    def test_port_count_record_flags_the_ports_in_use(self):
        for _ in range(3):
            self.plug()
        self.assertEqual(request(self.sock, UNPLUG, unplug_input(2)), (0, b""))
        error, data = request(self.sock, PORT_COUNT, b"", 128)
        self.assertEqual(error, 0)
        self.assertEqual(data, bytes([8, 1, 0, 1]) + b"\0" * 124)

    def test_plugging_until_full_answers_38(self):
        self.assertEqual([self.plug() for _ in range(8)], list(range(1, 9)))
        self.assertEqual(request(self.sock, PLUGIN, plugin_record(), 376), (NO_FREE_PORT, b""))
        self.assertEqual(request(self.sock, UNPLUG, unplug_input(5)), (0, b""))
        self.assertEqual(self.plug(), 5, "the freed port is taken again")

    def test_malformed_records_answer_87_and_plug_nothing(self):
        good = plugin_record()

        def changed(offset, data):
            return good[:offset] + data + good[offset + len(data):]

        cases = [
            ("shorter than its size field", good[:-1]),
            ("shorter than any record", good[:375]),
            ("empty", b""),
            ("size field below 376", changed(80, struct.pack("<I", 375))),
            ("size field beyond the input", changed(80, struct.pack("<I", len(good) + 1))),
            ("empty busid", changed(0, b"\0")),
            ("busid without an end", changed(0, b"b" * 32)),
            ("host without an end", changed(32, b"h" * 46)),
            ("device descriptor length", changed(346, b"\x12\x02")),
            ("device descriptor type", changed(346, b"\x11\x01")),
            ("configuration descriptor type", changed(364, b"\x09\x04")),
            ("configuration total length", changed(366, struct.pack("<H", 24))),
        ]
        for name, record in cases:
            with self.subTest(name):
                self.assertEqual(request(self.sock, PLUGIN, record, 376), (BAD_ARGUMENT, b""))
        self.assertEqual(self.plugged_ports(), [])

    def test_unplug_answers_by_port(self):
        self.plug()
        self.plug()
        cases = [  # in order: (port, error)
            (3, NO_DEVICE), (8, NO_DEVICE), (0, BAD_ARGUMENT), (9, BAD_ARGUMENT), (127, BAD_ARGUMENT),
            (-2, BAD_ARGUMENT), (-128, BAD_ARGUMENT), (2, 0), (2, NO_DEVICE),
        ]
        for port, error in cases:
            with self.subTest(port=port):
                self.assertEqual(request(self.sock, UNPLUG, unplug_input(port)), (error, b""))
        self.assertEqual(self.plugged_ports(), [1])

    def test_unplug_all_frees_every_port(self):
        for _ in range(5):
            self.plug()
        self.assertEqual(request(self.sock, UNPLUG, unplug_input(-1)), (0, b""))
        self.assertEqual(self.plugged_ports(), [])
        self.assertEqual(request(self.sock, UNPLUG, unplug_input(-1)), (0, b""), "nothing to free is no error")
        self.assertEqual(request(self.sock, UNPLUG, unplug_input(1)), (NO_DEVICE, b""))

    def test_bad_requests(self):
        cases = [  # (name, code, input, capacity, error)
            ("unknown code", 0x2A4008, b"", 100, NO_SUCH_FUNCTION),
            ("unknown code with input", 0x220000, b"abcd", 0, NO_SUCH_FUNCTION),
            ("plug-in, capacity under 376", PLUGIN, plugin_record(), 375, BAD_ARGUMENT),
            ("unplug, short input", UNPLUG, b"\x01\0\0", 0, BAD_ARGUMENT),
            ("port count, capacity under 128", PORT_COUNT, b"", 127, BAD_ARGUMENT),
            ("port records, capacity under 9 records", PORT_RECORDS, b"", 9 * RECORD_SIZE - 1, BAD_ARGUMENT),
            ("test request, short input", TEST_GET_DESCRIPTOR, b"\x01\x01\x12", 66, BAD_ARGUMENT),
            ("test request, capacity under header and data", TEST_GET_DESCRIPTOR, test_input(1), 65, BAD_ARGUMENT),
            ("test request, port 0", TEST_GET_DESCRIPTOR, test_input(0), 66, BAD_ARGUMENT),
            ("test request, port 9", TEST_GET_DESCRIPTOR, test_input(9), 66, BAD_ARGUMENT),
            ("test request, port without a device", TEST_GET_DESCRIPTOR, test_input(1), 66, NO_DEVICE),
        ]
        for name, code, data, capacity, error in cases:
            with self.subTest(name):
                self.assertEqual(request(self.sock, code, data, capacity), (error, b""))
        self.assertEqual(self.plugged_ports(), [])

    def test_large_capacity_gets_only_the_output(self):
        error, data = request(self.sock, PORT_COUNT, b"", 0xFFFFFFFF)
        self.assertEqual((error, len(data)), (0, 128))

    def test_oversized_input_answers_87_and_later_frames_still_line_up(self):
        length = 367 + 65536 + 1000
        self.sock.sendall(struct.pack("<III", PLUGIN, length, 376))
        self.assertEqual(read_reply(self.sock), (BAD_ARGUMENT, b""))
        self.sock.sendall(b"\xAB" * length + frame(PORT_COUNT, b"", 128))
        error, data = read_reply(self.sock)
        self.assertEqual((error, data[0]), (0, 8))

    def test_pipelined_frames_are_answered_in_order(self):
        self.sock.sendall(frame(PLUGIN, plugin_record(), 376)[:-1])
        time.sleep(0.1)  # a frame split across reads
        other = self.emulator.connect(self)
        other.sendall(frame(PORT_COUNT, b"", 128) + frame(UNPLUG, unplug_input(1)) + frame(0x1, b"", 0)
                      + frame(PORT_COUNT, b"", 128))
        self.assertEqual(read_reply(other), (0, b"\x08" + b"\0" * 127))
        self.assertEqual(read_reply(other), (NO_DEVICE, b""))
        self.assertEqual(read_reply(other), (NO_SUCH_FUNCTION, b""))
        self.assertEqual(read_reply(other), (0, b"\x08" + b"\0" * 127))
        self.sock.sendall(frame(PLUGIN, plugin_record(), 376)[-1:])
        error, reply = read_reply(self.sock)
        self.assertEqual((error, reply[88]), (0, 1))

    def test_a_half_closed_connection_still_gets_its_replies(self):
        self.sock.sendall(frame(PORT_COUNT, b"", 128) + frame(UNPLUG, unplug_input(4)))
        self.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(read_reply(self.sock), (0, b"\x08" + b"\0" * 127))
        self.assertEqual(read_reply(self.sock), (NO_DEVICE, b""))
        self.assertEqual(self.sock.recv(1), b"", "closed once every reply is out")

    def test_each_request_is_one_log_line(self):
        self.plug()
        request(self.sock, UNPLUG, unplug_input(3))
        request(self.sock, 0x1234, b"", 0)
        lines = [line for line in self.emulator.stderr().splitlines() if "request" in line]
        self.assertEqual(len(lines), 3, lines)
        for line, code, error in zip(lines, ("0x2A4000", "0x2A4004", "0x001234"), (0, 2, 1)):
            self.assertIn(code, line)
            self.assertIn("error %d" % error, line)


class PortCountTest(unittest.TestCase):

    def test_port_count_option(self):
        for ports in (1, 3, 127):
            with self.subTest(ports=ports):
                emulator = Emulator(self, ["--ports", str(ports)]).started()
                sock = emulator.connect(self)
                error, data = request(sock, PORT_COUNT, b"", 128)
                self.assertEqual((error, data[0]), (0, ports))
                error, data = request(sock, PORT_RECORDS, b"", 128 * RECORD_SIZE)
                self.assertEqual((error, len(data)), (0, (ports + 1) * RECORD_SIZE))
                for _ in range(ports):
                    self.assertEqual(request(emulator.connect(self), PLUGIN, plugin_record(), 376)[0], 0)
                self.assertEqual(request(sock, PLUGIN, plugin_record(), 376), (NO_FREE_PORT, b""))
                self.assertEqual(emulator.stop(), 0)

    def test_bad_options_stop_the_start(self):
        for args in (["--ports", "0"], ["--ports", "128"], ["--ports", "x"], ["--ports"], ["--bogus"],
                     ["--reply-timeout", "0"], ["serve"]):
            with self.subTest(args=args):
                emulator = Emulator(self, args).start()
                self.assertEqual(emulator.wait_exit(), 2)
                self.assertIn("usage", emulator.stderr())
                self.assertFalse(os.path.exists(emulator.path))


# --- the data channel -----------------------------------------------------------------------------

class DataChannelTest(EmulatorTest):
    ARGS = ("--reply-timeout", str(int(SHORT_WAIT * 1000)))
    DEVID = 0x00030007

    def setUp(self):
        super().setUp()
        self.control = self.sock
        self.channel = self.emulator.connect(self)
        self.port = self.plug(plugin_record(devid=self.DEVID), sock=self.channel)

    def read_submit(self, channel=None):
        """The next CMD_SUBMIT on the channel; checks every field but the seqnum and the request."""
        header = recv_exact(channel or self.channel, HEADER_SIZE)
        command, devid, direction, endpoint, flags, length, start, packets, interval = struct.unpack(
            ">I4xIIIIIiii", header[:40])
        self.assertEqual((command, devid, direction, endpoint), (1, self.DEVID, 1, 0))
        self.assertEqual((flags, start, packets, interval), (0, 0, 0, 0))
        return header[4:8], length, header[40:48]

    def test_get_descriptor_goes_through_the_channel(self):
        device = device_descriptor(0x0200, 0x0781, 0x5567)
        config = config_descriptor(1)
        cases = [  # (client arguments, type, length, data the box answers)
            ([], 1, 18, device),
            (["1"], 1, 18, device),
            (["2", "9"], 2, 9, config[:9]),
            (["2", "25"], 2, 25, config),
            (["0x02", "0x100"], 2, 256, config),            # a shorter answer than asked for
            (["3", "4"], 3, 4, bytes([4, 3, 0x09, 0x04])),  # string descriptor 0: the language list
            (["1", "0"], 1, 0, b""),
        ]
        for args, kind, length, data in cases:
            with self.subTest(args=args):
                client = self.emulator.client_in_background("get-descriptor", self.port, *args)
                seqnum, asked, setup = self.read_submit()
                self.assertEqual(asked, length)
                self.assertEqual(setup, bytes([0x80, 0x06, 0x00, kind, 0x00, 0x00]) + struct.pack("<H", length))
                self.channel.sendall(ret_submit(seqnum, data))
                code, out, err = finish(client)
                self.assertEqual((code, out, err), (0, data.hex() + "\n", ""))

    def test_reply_comes_back_whole_with_its_header(self):
        self.control.sendall(frame(TEST_GET_DESCRIPTOR, test_input(self.port, 1, 18), 48 + 18))
        seqnum, _, _ = self.read_submit()
        answer = ret_submit(seqnum, device_descriptor())
        self.channel.sendall(answer[:30])
        time.sleep(0.1)  # a reply split across reads
        self.channel.sendall(answer[30:])
        self.assertEqual(read_reply(self.control), (0, answer))

    def test_replies_are_matched_by_seqnum(self):
        other = self.emulator.connect(self)
        self.control.sendall(frame(TEST_GET_DESCRIPTOR, test_input(self.port, 1, 18), 66))
        first, _, _ = self.read_submit()
        other.sendall(frame(TEST_GET_DESCRIPTOR, test_input(self.port, 2, 9), 57))
        second, _, _ = self.read_submit()
        self.assertNotEqual(first, second)
        self.channel.sendall(ret_submit(second, config_descriptor()[:9]) + ret_submit(first, device_descriptor()))
        self.assertEqual(read_reply(other), (0, ret_submit(second, config_descriptor()[:9])))
        self.assertEqual(read_reply(self.control), (0, ret_submit(first, device_descriptor())))

    def test_other_requests_are_served_while_one_waits(self):
        client = self.emulator.client_in_background("get-descriptor", self.port)
        seqnum, _, _ = self.read_submit()
        error, data = request(self.control, PORT_COUNT, b"", 128)
        self.assertEqual((error, data[:3]), (0, bytes([8, 1, 0])))
        self.assertEqual(self.plug(), 2)
        self.channel.sendall(ret_submit(seqnum, device_descriptor()))
        self.assertEqual(finish(client)[0], 0)

    def test_no_reply_in_time_answers_1_and_a_late_reply_is_dropped(self):
        started = time.monotonic()
        result = self.emulator.client("get-descriptor", self.port)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", "1\n"))
        self.assertGreaterEqual(time.monotonic() - started, SHORT_WAIT * 0.9)
        late, _, _ = self.read_submit()
        self.channel.sendall(ret_submit(late, device_descriptor()))
        client = self.emulator.client_in_background("get-descriptor", self.port, 2, 9)
        seqnum, _, _ = self.read_submit()
        self.channel.sendall(ret_submit(seqnum, config_descriptor()[:9]))
        self.assertEqual(finish(client), (0, config_descriptor()[:9].hex() + "\n", ""))
        self.assertIn("no reply within", self.emulator.stderr())

    def test_a_failed_transfer_fails_the_client(self):
        client = self.emulator.client_in_background("get-descriptor", self.port)
        seqnum, _, _ = self.read_submit()
        self.channel.sendall(ret_submit(seqnum, b"", status=-32))
        code, out, err = finish(client)
        self.assertEqual((code, out), (1, ""))
        self.assertIn("status", err)

    def test_a_closed_channel_keeps_the_port_plugged(self):
        self.channel.close()
        time.sleep(0.2)
        result = self.emulator.client("get-descriptor", self.port)
        self.assertEqual((result.returncode, result.stderr), (1, "1\n"))
        listed = self.emulator.client("ports")
        self.assertEqual(listed.returncode, 0)
        self.assertEqual(listed.stdout.count("\n"), 1)
        self.assertTrue(listed.stdout.startswith("port %d: " % self.port), listed.stdout)
        self.assertEqual(request(self.control, UNPLUG, unplug_input(self.port)), (0, b""))

    def test_a_channel_that_closes_while_a_request_waits_answers_1(self):
        self.control.sendall(frame(TEST_GET_DESCRIPTOR, test_input(self.port), 66))
        self.read_submit()
        self.channel.close()
        self.assertEqual(read_reply(self.control), (NO_SUCH_FUNCTION, b""))

    def test_unplug_ends_the_channel_and_answers_waiting_requests_2(self):
        cases = [self.port, -1]
        for port in cases:
            with self.subTest(unplug=port):
                channel = self.channel if port == self.port else self.emulator.connect(self)
                if port != self.port:
                    self.assertEqual(self.plug(plugin_record(devid=self.DEVID), sock=channel), 1)
                waiting = self.emulator.connect(self)
                waiting.sendall(frame(TEST_GET_DESCRIPTOR, test_input(1), 66))
                self.read_submit(channel)
                self.assertEqual(request(self.control, UNPLUG, unplug_input(port)), (0, b""))
                self.assertEqual(read_reply(waiting), (NO_DEVICE, b""))
                wait_closed(self, channel)
                self.assertEqual(request(self.control, TEST_GET_DESCRIPTOR, test_input(1), 66), (NO_DEVICE, b""))

    def test_a_channel_that_breaks_the_stream_is_closed(self):
        cases = [  # (name, bytes the channel sends)
            ("not a RET_SUBMIT", struct.pack(">I", 1) + b"\0" * 44),
            ("an impossible actual_length", ret_submit(b"\0\0\0\0", b"")[:24] + struct.pack(">I", 70000) + b"\0" * 20),
        ]
        for name, data in cases:
            with self.subTest(name):
                channel = self.emulator.connect(self)
                port = self.plug(plugin_record(devid=self.DEVID), sock=channel)
                channel.sendall(data)
                wait_closed(self, channel)
                self.assertIn(port, self.plugged_ports_via(self.control))
                self.assertEqual(request(self.control, TEST_GET_DESCRIPTOR, test_input(port), 66),
                                 (NO_SUCH_FUNCTION, b""))

    def plugged_ports_via(self, sock):
        error, data = request(sock, PORT_RECORDS, b"", 128 * RECORD_SIZE)
        self.assertEqual(error, 0)
        return [r[0] for r in decode_records(data) if r[0] >= 0]

    def test_a_reply_longer_than_the_capacity_answers_1(self):
        self.control.sendall(frame(TEST_GET_DESCRIPTOR, test_input(self.port, 1, 8), 48 + 8))
        seqnum, _, _ = self.read_submit()
        self.channel.sendall(ret_submit(seqnum, device_descriptor()))
        self.assertEqual(read_reply(self.control), (NO_SUCH_FUNCTION, b""))


# --- the client commands --------------------------------------------------------------------------

class ClientTest(EmulatorTest):

    def test_ports_prints_one_line_per_plugged_port(self):
        self.assertEqual(self.emulator.client("ports").stdout, "")
        self.plug(plugin_record(busid="1-1", host="10.0.0.2", device=device_descriptor(0x0200, 0x0781, 0x5567)))
        self.plug(plugin_record(busid="2-3", host="10.0.0.9", device=device_descriptor(0x0300, 0x0BDA, 0x8153)))
        result = self.emulator.client("ports")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout.splitlines(), [
            "port 1: 0781:5567 speed 3 (high) status 6 busid 1-1 host 10.0.0.2",
            "port 2: 0bda:8153 speed 5 (super) status 6 busid 2-3 host 10.0.0.9",
        ])

    def test_driver_errors_are_printed_as_numbers(self):
        self.plug()
        cases = [  # (arguments, stderr)
            (["get-descriptor", 2], "2\n"),
            (["get-descriptor", 0], "87\n"),
            (["get-descriptor", 9], "87\n"),
            (["get-descriptor", -1], "87\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                result = self.emulator.client(*args)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", err))

    def test_bad_arguments_exit_2(self):
        cases = [["get-descriptor"], ["get-descriptor", "x"], ["get-descriptor", "128"], ["get-descriptor", 1, 256],
                 ["get-descriptor", 1, 1, 65536], ["get-descriptor", 1, 1, 18, 0], ["ports", "extra"]]
        for args in cases:
            with self.subTest(args=args):
                result = self.emulator.client(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn("usage", result.stderr)


# --- start, socket path, shutdown -----------------------------------------------------------------

class LifecycleTest(unittest.TestCase):

    def assert_serves(self, path):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(IO_TIMEOUT)
            sock.connect(path)
            self.assertEqual(request(sock, PORT_COUNT, b"", 128)[0], 0)

    def test_socket_path_rule(self):
        scratch = harness.make_scratch_dir("vhci-path-")
        self.addCleanup(shutil.rmtree, scratch, True)
        explicit, runtime = os.path.join(scratch, "explicit.sock"), os.path.join(scratch, "run")
        os.mkdir(runtime)
        cases = [  # (environment, --socket, path expected)
            ({"BRAMBLE_VHCI_SOCKET": explicit}, None, explicit),
            ({"BRAMBLE_VHCI_SOCKET": explicit, "XDG_RUNTIME_DIR": runtime}, None, explicit),
            ({"XDG_RUNTIME_DIR": runtime}, None, os.path.join(runtime, "bramble-vhci.sock")),
            ({"BRAMBLE_VHCI_SOCKET": "", "XDG_RUNTIME_DIR": runtime}, None, os.path.join(runtime, "bramble-vhci.sock")),
            ({"BRAMBLE_VHCI_SOCKET": explicit}, os.path.join(scratch, "option.sock"), os.path.join(scratch, "option.sock")),
        ]
        for env, option, expected in cases:
            with self.subTest(env=env, option=option):
                emulator = Emulator(self, env=env, path=option).started()
                self.assertEqual(emulator.listening, expected)
                self.assertTrue(stat.S_ISSOCK(os.lstat(expected).st_mode))
                self.assert_serves(expected)
                self.assertEqual(emulator.stop(), 0)
                self.assertFalse(os.path.exists(expected))

    def test_default_socket_path_in_a_private_tmp(self):
        # /tmp/bramble-vhci.sock is shared with whatever else runs on the machine, so the daemon
        # gets a /tmp of its own in a mount namespace.
        harness.require_root("a private /tmp")
        harness.require_tool("unshare")
        # The binary may itself live under /tmp (a checkout there): it is opened before the new
        # /tmp hides it and started through its descriptor.
        prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                  'exec 3< "$1" && shift && mount -t tmpfs none /tmp && exec /proc/self/fd/3 "$@"', "sh"]
        emulator = Emulator(self, env={}, command_prefix=prefix).started()
        self.assertEqual(emulator.listening, "/tmp/bramble-vhci.sock")
        self.assertEqual(emulator.stop(), 0)

    def test_stop_signals_remove_the_socket_and_exit_0(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                emulator = Emulator(self).started()
                sock = emulator.connect(self)
                self.assertEqual(request(sock, PLUGIN, plugin_record(), 376)[0], 0)
                waiting = emulator.connect(self)
                waiting.sendall(frame(TEST_GET_DESCRIPTOR, test_input(1), 66))
                recv_exact(sock, HEADER_SIZE)   # a request still waits when the signal comes
                self.assertEqual(emulator.stop(signum), 0)
                self.assertFalse(os.path.exists(emulator.path))
                self.assertIn("stopping", emulator.stderr())

    def test_a_stale_socket_file_is_replaced(self):
        emulator = Emulator(self)
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(emulator.path)
        stale.close()  # the file stays, nobody listens: what a killed daemon leaves
        emulator.started()
        self.assert_serves(emulator.path)

    def test_what_is_not_stale_is_left_alone(self):
        first = Emulator(self).started()
        second = Emulator(self, path=first.path).start()
        self.assertEqual(second.wait_exit(), 1)
        self.assertIn("another daemon", second.stderr())
        self.assert_serves(first.path)

        plain = Emulator(self)
        with open(plain.path, "w") as f:
            f.write("not a socket")
        plain.start()
        self.assertEqual(plain.wait_exit(), 1)
        self.assertIn("not a socket", plain.stderr())
        with open(plain.path) as f:
            self.assertEqual(f.read(), "not a socket")

    def test_client_without_a_daemon_fails(self):
        scratch = harness.make_scratch_dir("vhci-none-")
        self.addCleanup(shutil.rmtree, scratch, True)
        for args in (["ports"], ["get-descriptor", "1"]):
            with self.subTest(args=args):
                result = subprocess.run([EMULATOR, "--socket", os.path.join(scratch, "none.sock")] + args,
                                        capture_output=True, text=True, timeout=30)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertIn("connect", result.stderr)


if __name__ == "__main__":
    unittest.main()
