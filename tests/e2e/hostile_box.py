"""A box that misbehaves on purpose, for the hostile-input tests and the soak run.

It serves the three things a box offers on one address: the control port (TCP 17979), the web API
(HTTP on TCP 80) and the UDP port (9000). Each follows a behaviour that the caller sets, and may
change at any time; a connection keeps the behaviour it started with. Threads, standard library
only, and written apart from the service's codec.

    with HostileBox("10.77.1.10", ns=box.ns, broadcast="10.77.1.255") as box:
        box.control = stream(4096)                    # device records without end
        box.web = endless(HTTP_OK_HEAD, b"a" * 65536)  # a body without end
        box.udp = udp_flood(20000)

A TCP behaviour is a function (peer, request): request.raw is what was read, request.normal what a
box that behaves would answer (a device list of one device, an import reply with that device, or
the web API's answer), request.path the web request's path. A UDP behaviour is a function
(box, datagram, sender, command) that answers with box.answer(datagram, sender).

In a namespace of tests/e2e/lan.py (ns), the sockets are made inside it; the threads may run
anywhere.
"""

import base64
import json
import os
import socket
import struct
import threading
import time

import lan
from usbip_wire import (OP_REQ_IMPORT, device_record, devlist_header, devlist_reply, import_reply,
                        interface_records, ret_submit_header)

CONTROL_PORT = 17979
WEB_PORT = 80
UDP_PORT = 9000
ENDLESS_LIMIT = 60.0          # no hostile stream outlasts this, whatever the client does
HEAD_LIMIT = 65536

HTTP_OK_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
ENVELOPE_START = b'{"code":200,"msg":"success","data":{"baseinfo":{"hardware":"'


# --- the web API's answers ---------------------------------------------------------------------------

def http_answer(body, status=200, headers=b""):
    head = b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n" % (
        status, len(body))
    return head + headers + b"\r\n" + body


def envelope(data):
    """{"code":200,"msg":"success","data":DATA} with DATA given as bytes of JSON text (any bytes)."""
    return b'{"code":200,"msg":"success","data":' + data + b"}"


def overview_body(hardware=b"HOSTILE-4U", software=b"2.1.110"):
    """An overview whose texts are given as raw bytes, so that they may be anything."""
    return envelope(b'{"baseinfo":{"hardware":"' + hardware + b'","software":"' + software
                    + b'"},"interface":{},"usb":{}}')


def cloud_body(username=b"SN-HOSTILE"):
    return envelope(b'{"enable":true,"server":"","username":"' + username + b'"}')


def nested(depth, inner=b"1"):
    return b"[" * depth + inner + b"]" * depth


# --- one TCP connection ------------------------------------------------------------------------------

class Request:
    def __init__(self, raw, normal, path=None, command=None):
        self.raw = raw
        self.normal = normal
        self.path = path
        self.command = command


class Peer:
    """The box's end of one connection."""

    def __init__(self, conn, stop):
        self.conn = conn
        self.stop = stop
        self.sent = 0

    @property
    def stopped(self):
        return self.stop.is_set()

    def read_exactly(self, count, timeout=10.0):
        data = b""
        self.conn.settimeout(timeout)
        try:
            while len(data) < count:
                chunk = self.conn.recv(count - len(data))
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        return data

    def read_head(self, timeout=10.0):
        """The bytes up to and including the blank line of an HTTP request (or what came)."""
        data = b""
        self.conn.settimeout(timeout)
        try:
            while b"\r\n\r\n" not in data and len(data) < HEAD_LIMIT:
                chunk = self.conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        return data

    def send(self, data):
        """False once the client has gone away (or the box is stopping)."""
        if self.stopped:
            return False
        self.conn.settimeout(5.0)
        try:
            self.conn.sendall(data)
        except OSError:
            return False
        self.sent += len(data)
        return True

    def client_gone(self):
        """True when the client has closed its end (or reset it)."""
        self.conn.settimeout(0)
        try:
            return self.conn.recv(65536, socket.MSG_PEEK) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def hold(self, limit=ENDLESS_LIMIT):
        """Sends nothing until the client closes (or the box stops, or limit seconds passed);
        whatever the client sends meanwhile is read and dropped."""
        ends = time.monotonic() + limit
        self.conn.settimeout(0.1)
        while not self.stopped and time.monotonic() < ends:
            try:
                if self.conn.recv(65536) == b"":
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def reset(self):
        """Ends the connection with a reset instead of an orderly close."""
        try:
            self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass


# --- TCP behaviours, for either port -----------------------------------------------------------------

def normal():
    """What a box that behaves answers."""
    return lambda peer, request: peer.send(request.normal)


def silent():
    """Reads the request and never answers."""
    return lambda peer, request: peer.hold()


def send(data, then_hold=False):
    """Sends data (bytes) instead of the answer, then closes, or holds the connection open."""
    def behave(peer, request):
        if peer.send(data) and then_hold:
            peer.hold()
    return behave


def trickle(pause=0.02, seconds=ENDLESS_LIMIT):
    """Sends the normal answer one byte at a time, a pause apart, and closes after seconds."""
    def behave(peer, request):
        ends = time.monotonic() + seconds
        for i in range(len(request.normal)):
            if time.monotonic() > ends or not peer.send(request.normal[i:i + 1]) or peer.stop.wait(pause):
                return
        peer.hold()
    return behave


def reset_after(count):
    """Sends the first count bytes of the normal answer, then resets the connection."""
    def behave(peer, request):
        peer.send(request.normal[:count])
        time.sleep(0.05)
        peer.reset()
    return behave


def endless(head, filler, pause=0.0, seconds=ENDLESS_LIMIT):
    """Sends head, then filler again and again, until the client goes away (or seconds pass)."""
    def behave(peer, request):
        ends = time.monotonic() + seconds
        if not peer.send(head):
            return
        while time.monotonic() < ends and peer.send(filler):
            if pause and peer.stop.wait(pause):
                return
    return behave


def by_path(paths, default=None):
    """The behaviour of the request's path (web API), else default (the normal answer)."""
    default = default or normal()
    return lambda peer, request: paths.get(request.path, default)(peer, request)


# --- control port behaviours ---------------------------------------------------------------------------

def claim(count):
    """A device-list reply that announces count devices and sends none, then silence."""
    return send(devlist_header(count), then_hold=True)


def stream(count=4096, interfaces=1, pause=0.0):
    """A device-list reply that announces count devices, each with that many interface records,
    and sends them without end."""
    one = device_record(interfaces=interfaces) + interface_records(interfaces)
    return endless(devlist_header(count), one * max(1, 65536 // len(one)), pause=pause)


def import_then(answer):
    """Answers the import with the device's record, then every descriptor request that follows
    with answer (bytes), and keeps the connection open."""
    def behave(peer, request):
        if not peer.send(request.normal):
            return
        while not peer.stopped:
            if len(peer.read_exactly(48)) < 48 or not peer.send(answer):
                return
    return behave


def submit_claim(length, filler=b"\0" * 65536, seconds=10.0):
    """Answers the import with the device's record, then the first descriptor request with a
    RET_SUBMIT that claims length bytes and sends filler without end."""
    def behave(peer, request):
        if not peer.send(request.normal) or len(peer.read_exactly(48)) < 48:
            return
        endless(ret_submit_header(actual_length=length), filler, seconds=seconds)(peer, request)
    return behave


# --- UDP behaviours -------------------------------------------------------------------------------------

def b64(data):
    return base64.b64encode(data)


def ping_answer(hostname=b"hostile-box", hardware=b"HOSTILE-4U", software=b"2.1.110", token=b"tok-hostile"):
    """The JSON text (bytes) of a Ping answer; the texts are raw bytes, so may be anything."""
    return (b'{"hostname":"' + hostname + b'","hardware":"' + hardware + b'","software":"' + software
            + b'","token":"' + token + b'"}')


def cloud_answer(username=b"SN-HOSTILE"):
    return b'{"enable":true,"server":"","username":"' + username + b'"}'


def udp_normal(ping=None, cloud=None):
    """Answers a Ping and a GetCloud as a box does (without checking the password)."""
    def behave(box, datagram, sender, command):
        if command == "Ping":
            box.answer(b64(ping or ping_answer()), sender)
        elif command == "GetCloud":
            box.answer(b64(cloud or cloud_answer()), sender)
    return behave


def udp_answers(datagrams, commands=("Ping", "GetCloud")):
    """Answers each of those commands with every datagram of the list, in order."""
    def behave(box, datagram, sender, command):
        if command in commands:
            for answer in datagrams:
                box.answer(answer, sender)
    return behave


def udp_flood(count, datagram=None):
    """Answers each Ping and GetCloud with count datagrams as fast as the socket takes them: good
    answers with host names that differ, unless datagram is given."""
    def behave(box, request, sender, command):
        if command not in ("Ping", "GetCloud"):
            return
        for i in range(count):
            if box.stop.is_set():
                return
            box.answer(datagram or b64(ping_answer(hostname=b"flood-%d" % i)), sender)
    return behave


def udp_silent():
    return lambda box, datagram, sender, command: None


# --- the box --------------------------------------------------------------------------------------------

class HostileBox:
    """One box at address; control, web and udp are its current behaviours (None: that port is
    closed). broadcast: the broadcast address whose datagrams the box also takes."""

    def __init__(self, address, ns=None, broadcast=None, control_port=CONTROL_PORT, web_port=WEB_PORT,
                 udp_port=UDP_PORT, web=True, udp=True):
        self.address = address
        self.ns = ns
        self.broadcast = broadcast
        self.ports = {"control": control_port, "web": web_port if web else None, "udp": udp_port if udp else None}
        self.control = normal()
        self.web = normal()
        self.udp = udp_normal()
        self.overview = overview_body()
        self.cloud = cloud_body()
        self.stop = threading.Event()
        self.counts = {"control": 0, "web": 0, "udp": 0, "udp_sent": 0}
        self.commands = []          # (time, command) of every UDP datagram that named one
        self._lock = threading.Lock()
        self._sockets = []
        self._open = set()
        self._threads = []
        self._udp_socket = None

    # starting and stopping

    def __enter__(self):
        try:
            if self.ns:
                with lan.inside(self.ns):
                    self._bind()
            else:
                self._bind()
        except BaseException:
            self._close_sockets()
            raise
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self._close_sockets()
        with self._lock:
            conns = list(self._open)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in self._threads:
            thread.join(5)

    def _close_sockets(self):
        for s in self._sockets:
            try:
                s.close()
            except OSError:
                pass

    def _bind(self):
        for kind in ("control", "web"):
            port = self.ports[kind]
            if port is None:
                continue
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((self.address, port))
            listener.listen(64)
            listener.settimeout(0.2)
            self._sockets.append(listener)
            self._start(self._accept_loop, listener, kind)
        if self.ports["udp"] is not None:
            unicast = self._udp_bind(self.address)
            self._udp_socket = unicast
            self._start(self._udp_loop, unicast)
            if self.broadcast:
                self._start(self._udp_loop, self._udp_bind(self.broadcast))

    def _udp_bind(self, address):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        s.bind((address, self.ports["udp"]))
        s.settimeout(0.2)
        self._sockets.append(s)
        return s

    def _start(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(thread)
        thread.start()

    # TCP

    def _accept_loop(self, listener, kind):
        while not self.stop.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.counts[kind] += 1
                self._open.add(conn)
            threading.Thread(target=self._serve, args=(conn, kind), daemon=True).start()

    def _serve(self, conn, kind):
        peer = Peer(conn, self.stop)
        try:
            request = self._read_control(peer) if kind == "control" else self._read_web(peer)
            if request is not None:
                behaviour = self.control if kind == "control" else self.web
                behaviour(peer, request)
        except OSError:
            pass
        finally:
            with self._lock:
                self._open.discard(conn)
            try:
                conn.close()
            except OSError:
                pass

    def _read_control(self, peer):
        raw = peer.read_exactly(8)
        if len(raw) < 8:
            return None
        command = struct.unpack(">H", raw[2:4])[0]
        if command == OP_REQ_IMPORT:
            field = peer.read_exactly(32)
            raw += field
            busid = field.split(b"\0", 1)[0].decode("latin-1")
            return Request(raw, import_reply(busid or "1-1"), command=command)
        return Request(raw, devlist_reply(), command=command)

    def _read_web(self, peer):
        raw = peer.read_head()
        line = raw.split(b"\r\n", 1)[0].split(b" ")
        path = line[1].split(b"?", 1)[0].decode("latin-1") if len(line) > 1 else ""
        if path == "/api/overview":
            normal_answer = http_answer(self.overview)
        elif path == "/api/service/cloud/config":
            normal_answer = http_answer(self.cloud)
        else:
            normal_answer = http_answer(b'{"code":404,"msg":"not found"}', status=404)
        return Request(raw, normal_answer, path=path)

    # UDP

    def _udp_loop(self, s):
        while not self.stop.is_set():
            try:
                datagram, sender = s.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            command = None
            try:
                request = json.loads(base64.b64decode(datagram, validate=True))
                if isinstance(request, dict) and isinstance(request.get("cmd"), str):
                    command = request["cmd"]
            except ValueError:
                pass
            with self._lock:
                self.counts["udp"] += 1
                if command:
                    self.commands.append((time.monotonic(), command))
            self.udp(self, datagram, sender, command)

    def answer(self, datagram, sender):
        """Sends one datagram from the box's own address to sender; a full buffer waits briefly."""
        for _ in range(50):
            try:
                self._udp_socket.sendto(datagram, sender)
                with self._lock:
                    self.counts["udp_sent"] += 1
                return True
            except (BlockingIOError, socket.timeout):
                time.sleep(0.001)
            except OSError:
                return False
        return False

    def commands_since(self, since, command):
        with self._lock:
            return [t for t, c in self.commands if t >= since and c == command]


def random_bytes(count):
    return os.urandom(count)
