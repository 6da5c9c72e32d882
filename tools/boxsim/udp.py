"""The box's UDP port (9000): discovery (Ping) and commands (GetCloud), each one datagram of base64
of a compact JSON object, answered by one datagram of the same kind.

Two sockets, both with SO_REUSEADDR and SO_REUSEPORT so that several simulators can share the
port in one namespace:

    own       bound to the box's address: takes datagrams sent to that address and sends every
              answer, so an answer always comes from the box's address (the client keys boxes by
              it). A socket bound to a unicast address never sees a broadcast, hence:
    wildcard  bound to 0.0.0.0: every such socket in the namespace gets a copy of a broadcast. It
              also gets unicast datagrams for addresses no simulator has bound, spread over the
              simulators by SO_REUSEPORT; those are logged and dropped.

IP_PKTINFO tells the destination of each datagram. A box answers what was sent to its own
address, to 255.255.255.255 or to the broadcast address of a network it is on; a broadcast for
another network (another box's, in a namespace that has several) is logged and dropped.

GetCloud is answered only when its token is the box's and its passwd is MD5(password + token) in
upper-case hex; otherwise the box stays silent, as it does for anything it cannot read."""

import base64
import binascii
import ipaddress
import json
import os
import selectors
import socket
import struct
import threading

import box as boxmod
import faults as faultmod
import netinfo
from stopsignal import StopSignal

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)    # Python < 3.13 lacks the name; 8 on Linux
_PKTINFO = struct.Struct("=I4s4s")                 # ipi_ifindex, ipi_spec_dst, ipi_addr
LIMITED_BROADCAST = "255.255.255.255"
RECEIVE_SIZE = 65535
_BASE64_ALPHABET = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")
_NOT_BASE64 = bytes(b for b in range(256) if b not in _BASE64_ALPHABET)
NOT_JSON_TEXT = "<html><body>not JSON</body></html>"


def _socket(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        for option in (socket.SO_REUSEADDR, socket.SO_REUSEPORT, socket.SO_BROADCAST):
            sock.setsockopt(socket.SOL_SOCKET, option, 1)
        sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        sock.bind((address, port))
    except OSError:
        sock.close()
        raise
    return sock


def encode(value):
    """A datagram as the box sends it: base64 (with padding) of compact JSON."""
    return base64.b64encode(boxmod.compact(value).encode("utf-8"))


def garbage():
    """Random bytes that no base64 decoder accepts (none of them is in the alphabet)."""
    size = 48 + os.urandom(1)[0] % 80
    return bytes(_NOT_BASE64[b % len(_NOT_BASE64)] for b in os.urandom(size))


def oversize(value, size):
    """size bytes of base64 of the answer followed by spaces: still one JSON text, and so are the
    first 1024 bytes, as long as the answer's JSON is no longer than 768 bytes. A client that
    reads into a 1024-byte buffer without noticing the cut sees a good answer."""
    text = boxmod.compact(value).encode("utf-8")
    raw_length = size // 4 * 3
    return base64.b64encode(text + b" " * max(0, raw_length - len(text)))


def decode(data):
    """(fields for the log, the request object or None): how far the datagram could be read."""
    try:
        raw = base64.b64decode(data, validate=True)
    except (binascii.Error, ValueError):
        return {"outcome": "bad_base64"}, None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return {"outcome": "not_utf8", "decoded": raw.hex()}, None
    try:
        request = json.loads(text)
    except ValueError:
        return {"outcome": "not_json", "text": text}, None
    if not isinstance(request, dict):
        return {"outcome": "not_object", "text": text}, None
    return {"text": text, "request": request}, request


class UdpServer:
    def __init__(self, host, port, box, modes, log):
        """modes: {command or None: faults.Mode}."""
        self.host = host
        self.box = box
        self.modes = modes
        self.log = log
        self._own = _socket(host, port)
        self.port = self._own.getsockname()[1]
        try:
            self._wildcard = _socket("0.0.0.0", self.port)
        except OSError:
            self._own.close()
            raise
        self.broadcasts = sorted({LIMITED_BROADCAST} | {
            str(entry.broadcast) for entry in netinfo.networks_of(host) if entry.broadcast})
        self._stopping = StopSignal()
        self._thread = None

    @property
    def address(self):
        return "%s:%d" % (self.host, self.port)

    def start(self):
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def stop(self):
        """Safe to call from a signal handler; returns at once."""
        self._stopping.set()

    def close(self):
        """After stop(): waits for the receiving thread, then closes the sockets."""
        if self._thread is not None:
            self._thread.join(5.0)
        for sock in (self._own, self._wildcard):
            sock.close()
        self._stopping.close()

    def _serve(self):
        with selectors.DefaultSelector() as selector:
            selector.register(self._own, selectors.EVENT_READ, "address")
            selector.register(self._wildcard, selectors.EVENT_READ, "wildcard")
            selector.register(self._stopping.reader, selectors.EVENT_READ, None)
            while not self._stopping.is_set():
                for key, _ in selector.select():
                    if key.data is None or self._stopping.is_set():
                        continue
                    try:
                        data, ancillary, flags, peer = key.fileobj.recvmsg(
                            RECEIVE_SIZE, socket.CMSG_SPACE(_PKTINFO.size))
                    except OSError as e:
                        self.log.write("udp_error", message="receive failed: %s" % e)
                        continue
                    try:
                        self._received(key.data, data, ancillary, peer)
                    except Exception as e:     # the simulator's own fault: log it, keep serving
                        self.log.write("udp_error", message="internal: %r" % e)

    def _received(self, socket_name, data, ancillary, peer):
        local = ifindex = None
        for level, kind, value in ancillary:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(value) >= _PKTINFO.size:
                ifindex, _, destination = _PKTINFO.unpack_from(value)
                local = socket.inet_ntoa(destination)
        event = dict(socket=socket_name, peer="%s:%d" % peer, local=local, ifindex=ifindex,
                     length=len(data), bytes=data.hex())
        if local is not None and local != self.host and local not in self.broadcasts:
            self.log.write("udp_received", **event, outcome="not_for_box")
            return
        fields, request = decode(data)
        event.update(fields)
        if request is None:
            self.log.write("udp_received", **event)
            return
        command = request.get("cmd")
        event["command"] = command if isinstance(command, str) else None
        if command == "Ping":
            answer = self.box.ping_answer()
        elif command == "GetCloud":
            token_ok, passwd_ok = self.box.check_get_cloud(request)
            event.update(token_ok=token_ok, passwd_ok=passwd_ok,
                         expected_passwd=boxmod.passwd_for(self.box.password, self.box.token))
            if not (token_ok and passwd_ok):
                self.log.write("udp_received", **event, outcome="refused")
                return
            answer = self.box.cloud
        else:
            self.log.write("udp_received", **event, outcome="unknown_command")
            return
        mode = faultmod.pick(self.modes, command)
        event["mode"] = mode.text
        if mode.kind == "silent":
            self.log.write("udp_received", **event, outcome="silent")
            return
        self.log.write("udp_received", **event, outcome="answered")
        if mode.kind == "garbage":
            payload = garbage()
        elif mode.kind == "nonjson":
            payload = base64.b64encode(NOT_JSON_TEXT.encode("utf-8"))
        elif mode.kind == "oversize":
            payload = oversize(answer, mode.value)
        else:
            payload = encode(answer)
        if mode.kind == "slow":
            threading.Thread(target=self._send_later, args=(mode.value, payload, peer, command, mode),
                             daemon=True).start()
        else:
            self._send(payload, peer, command, mode)

    def _send_later(self, seconds, payload, peer, command, mode):
        if not self._stopping.wait(seconds):
            self._send(payload, peer, command, mode)

    def _send(self, payload, peer, command, mode):
        try:
            sent = self._own.sendto(payload, peer)
        except OSError as e:
            self.log.write("udp_error", peer="%s:%d" % peer, message="send failed: %s" % e)
            return
        self.log.write("udp_sent", peer="%s:%d" % peer, source=self.address, command=command,
                       mode=mode.text, length=sent, bytes=payload.hex())


def is_ipv4(host):
    return isinstance(ipaddress.ip_address(host), ipaddress.IPv4Address)
