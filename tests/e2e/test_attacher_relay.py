"""The attacher's relay on its own: build/attacher started as the service starts it (the two
descriptors at 3 and 4, their values as 8 bytes each on standard input), with a Unix stream
connection standing in for the driver's channel, as the driver emulator hands it over, and a
loopback TCP connection for the box. Checks that large transfers arrive intact both ways at once,
and that the attacher ends, closing both sides, when either side closes, also in mid-transfer, with
an exit status that says which side ended it.

Meant to run inside a network namespace (scripts/run-tests); only loopback is used.
"""

import fcntl
import os
import socket
import struct
import subprocess
import threading
import unittest

import harness

ATTACHER = os.path.join(harness.BUILD_DIR, "attacher")
IO_TIMEOUT = 30.0   # only there to stop a hang
CHILD_DEVICE, CHILD_SOCKET = 3, 4
CHUNK = 64 * 1024
MIB = 1024 * 1024


def pattern(size, seed):
    """Bytes that differ from one offset to the next, so a lost, doubled or moved chunk shows."""
    block = bytes((i * 131 + seed * 17 + (i >> 8)) & 0xFF for i in range(65521))
    return (block * (size // len(block) + 1))[:size]


class Relay:
    """One attacher between a device socket and a box socket; the test holds the far ends."""

    def __init__(self, device_kind):
        device_near, self.device = socket.socketpair(socket.AF_UNIX, device_kind)
        listener = socket.create_server(("127.0.0.1", 0))
        box_near = socket.create_connection(listener.getsockname())
        self.box, _ = listener.accept()
        listener.close()
        box_near.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for end in (self.device, self.box):
            end.settimeout(IO_TIMEOUT)
        # Copies above 4 first, so that placing one in the child cannot overwrite the other.
        near = {CHILD_DEVICE: fcntl.fcntl(device_near.fileno(), fcntl.F_DUPFD_CLOEXEC, 10),
                CHILD_SOCKET: fcntl.fcntl(box_near.fileno(), fcntl.F_DUPFD_CLOEXEC, 10)}

        def place():
            for target, fd in near.items():
                os.dup2(fd, target)   # dup2 leaves the copies inheritable

        self.process = subprocess.Popen([ATTACHER], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        preexec_fn=place, close_fds=False)
        for fd in near.values():
            os.close(fd)
        device_near.close()
        box_near.close()
        self.process.stdin.write(struct.pack("<QQ", CHILD_DEVICE, CHILD_SOCKET))
        self.process.stdin.close()

    def close(self):
        for end in (self.device, self.box):
            end.close()
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def send_chunks(end, data, chunk):
    for offset in range(0, len(data), chunk):
        end.sendall(data[offset:offset + chunk])


def send_then_close(end, data):
    send_chunks(end, data, CHUNK)
    end.shutdown(socket.SHUT_RDWR)
    end.close()


def receive(end, size, chunk):
    got = bytearray()
    while len(got) < size:
        part = end.recv(min(chunk, size - len(got)))
        if not part:
            break
        got += part
    return bytes(got)


def read_to_end(end, reset_ends=False):
    """What arrives until the peer closes; raises socket.timeout if it never does. With
    reset_ends, a reset counts as the close: a peer that closes with bytes of ours unread resets
    the connection, and the system tells that to whichever call on our end comes first, a send
    or this read."""
    got = bytearray()
    while True:
        try:
            part = end.recv(MIB)
        except ConnectionResetError:
            if not reset_ends:
                raise
            part = b""
        if not part:
            return bytes(got)
        got += part


class AttacherRelayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_file(ATTACHER, "attacher in the build")

    def relay(self, device_kind=socket.SOCK_STREAM):
        relay = Relay(device_kind)
        self.addCleanup(relay.close)
        return relay

    def test_transfers_arrive_intact_both_ways_at_once(self):
        # device kind, bytes to the box, bytes to the device, chunk the test writes and reads with.
        # Splice refuses to read a sequenced-packet socket, so bytes from such a device take the
        # copying path.
        cases = [
            ("stream, small records", socket.SOCK_STREAM, 48 * 1000, 56 * 1000, 48),
            ("stream, 64 KiB transfers", socket.SOCK_STREAM, 24 * MIB, 24 * MIB, CHUNK),
            ("stream, odd sizes", socket.SOCK_STREAM, 7 * MIB + 13, 3 * MIB + 1, 65537),
            ("stream, one way only", socket.SOCK_STREAM, 16 * MIB, 0, CHUNK),
            ("sequenced packets to the box", socket.SOCK_SEQPACKET, 8 * MIB, 0, 16 * 1024),
        ]
        for name, kind, up, down, chunk in cases:
            with self.subTest(name):
                relay = self.relay(kind)
                up_data, down_data = pattern(up, 1), pattern(down, 2)
                results = {}
                # Every side writes on a thread of its own while reading on another.
                threads = [
                    threading.Thread(target=send_chunks, args=(relay.device, up_data, chunk)),
                    threading.Thread(target=send_chunks, args=(relay.box, down_data, chunk)),
                    threading.Thread(target=lambda: results.__setitem__("box", receive(relay.box, up, CHUNK))),
                ]
                for thread in threads:
                    thread.start()
                results["device"] = receive(relay.device, down, chunk)
                for thread in threads:
                    thread.join(IO_TIMEOUT)
                self.assertTrue(results.get("box") == up_data, "%s: bytes to the box differ" % name)
                self.assertTrue(results["device"] == down_data, "%s: bytes to the device differ" % name)
                self.assertIsNone(relay.process.poll())

    def test_either_side_closing_ends_the_attacher_and_the_other_side(self):
        # which side closes, bytes in flight towards the other side at that moment, the exit
        # status that names the side (0 the driver side, 10 the box closed).
        cases = [
            ("device closes", "device", 0, 0),
            ("box closes", "box", 0, 10),
            ("device closes after sending", "device", 4 * MIB, 0),
            ("box closes after sending", "box", 4 * MIB, 10),
        ]
        for name, closing, in_flight, status in cases:
            with self.subTest(name):
                relay = self.relay()
                ends = {"device": relay.device, "box": relay.box}
                other = ends["box" if closing == "device" else "device"]
                data = pattern(in_flight, 3)
                closer = threading.Thread(target=send_then_close, args=(ends[closing], data))
                closer.start()
                # What was written before the close still arrives, then the other side ends.
                arrived = read_to_end(other)
                closer.join(IO_TIMEOUT)
                self.assertEqual(relay.process.wait(IO_TIMEOUT), status)
                self.assertTrue(arrived == data, "%s: %d of %d bytes arrived" % (name, len(arrived), len(data)))

    def test_a_side_closing_in_mid_transfer_ends_the_attacher(self):
        # The box stops reading and goes away while the device is still writing a large transfer.
        relay = self.relay()
        sender = threading.Thread(target=lambda: self.send_until_broken(relay.device))
        sender.start()
        relay.box.recv(CHUNK)
        # A close resets the connection only while bytes wait unread, and under load none may have
        # arrived yet; a zero linger resets it always.
        relay.box.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        relay.box.close()
        self.assertEqual(relay.process.wait(IO_TIMEOUT), 11)
        sender.join(IO_TIMEOUT)
        self.assertFalse(sender.is_alive())
        # The device was still writing: the attacher leaves its last bytes unread.
        self.assertEqual(read_to_end(relay.device, reset_ends=True), b"")

    @staticmethod
    def send_until_broken(end):
        data = pattern(CHUNK, 4)
        try:
            for _ in range(4096):
                end.sendall(data)
        except OSError:
            pass


if __name__ == "__main__":
    unittest.main()
