#!/usr/bin/env python3
"""frontend: a stand-in for bramble's front-end program on the Linux end of its channel, for
tests and the demo. Python 3 standard library only.

On Linux the front-end's "pipe" is a Unix domain stream socket, $XDG_RUNTIME_DIR/bramble-pipe
(/tmp/bramble-pipe when XDG_RUNTIME_DIR is unset). The front-end makes it and listens; the
service dials it, and dials again whenever a connection ends. Every frame, either way, is a
4-byte big-endian size followed by that many bytes of JSON packet.

As a module:

    with FrontEnd(path) as front:          # listening once the with block is entered
        front.wait_connections(1)
        frame = front.wait_frames(lambda f: f.topic == "TOPIC_PROGRAM_READY")[0]
        front.send_packet({"cmd": "x"})
        front.send_raw(struct.pack(">I", 0))
        front.close_connection()           # the service sees its connection end and dials again

It accepts every connection the service makes and records each frame received (raw bytes, the
decoded packet and its member order, the arrival time, the connection's number) until closed.

As a command it prints "listening on PATH", then one line per connection change and per frame
received, until it is stopped (SIGTERM, SIGINT):

    python3 tools/frontend-double/frontend.py --path "$XDG_RUNTIME_DIR/bramble-pipe"
    connected 1
    event TOPIC_PROGRAM_READY {}
    event TOPIC_DEVICE_CHANGE {"new":1,"old":0}
"""

import argparse
import dataclasses
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

PIPE_NAME = "bramble-pipe"
SIZE = struct.Struct(">I")
# Far above any frame the service sends; a larger size means the stream is out of step.
MAX_FRAME = 64 * 1024 * 1024


def default_path(environ=None):
    """Where the service looks for the front-end's socket: $XDG_RUNTIME_DIR/bramble-pipe, or
    /tmp/bramble-pipe when XDG_RUNTIME_DIR is unset or empty."""
    environ = os.environ if environ is None else environ
    return os.path.join(environ.get("XDG_RUNTIME_DIR") or "/tmp", PIPE_NAME)


def frame(body):
    """A frame with body (bytes or str) and its size in front."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    return SIZE.pack(len(body)) + body


def packet_text(packet):
    """The compact JSON text of a packet (a dict, kept in its order)."""
    return json.dumps(packet, separators=(",", ":"), ensure_ascii=False)


@dataclasses.dataclass
class Frame:
    connection: int             # 1 for the first connection accepted, 2 for the next, ...
    arrived: float              # time.monotonic() when its last byte had been read
    body: bytes                 # the JSON text, without the size
    packet: object = None       # the decoded JSON value, None when it is not JSON
    members: list = None        # the packet's member names in the order of the text

    @property
    def raw(self):
        return frame(self.body)

    @property
    def topic(self):
        """The event's topic for an event packet, else None."""
        if isinstance(self.packet, dict) and self.packet.get("cmd") == "event" and isinstance(self.packet.get("data"), dict):
            return self.packet["data"].get("event")
        return None

    @property
    def payload(self):
        return self.packet["data"].get("data") if self.topic is not None else None


@dataclasses.dataclass
class Connection:
    number: int
    accepted: float             # time.monotonic()
    sock: socket.socket
    ended: float = None         # when the service closed it or it was closed here
    end_reason: str = ""


def _decode(body):
    pairs_seen = []

    def hook(pairs):
        pairs_seen.append([name for name, _ in pairs])
        return dict(pairs)

    try:
        value = json.loads(body.decode("utf-8"), object_pairs_hook=hook)
    except (UnicodeDecodeError, ValueError):
        return None, None
    # The outermost object's hook runs last.
    return value, (pairs_seen[-1] if isinstance(value, dict) else None)


class FrontEnd:
    """A listening socket at path that records what every accepted connection sends.

    on_frame and on_connection, when given, are called from the reader threads with each Frame
    and with ("connected" | "ended", Connection)."""

    def __init__(self, path, on_frame=None, on_connection=None):
        self.path = path
        self.on_frame = on_frame
        self.on_connection = on_connection
        self._lock = threading.Condition()
        self._frames = []
        self._connections = []
        self._listener = None
        self._threads = []
        self._closed = False

    # --- starting and stopping ------------------------------------------------------------------

    def start(self):
        if os.path.exists(self.path) and not os.path.isdir(self.path):
            os.unlink(self.path)   # a socket left by an earlier front-end
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind(self.path)
            listener.listen(8)
        except OSError:
            listener.close()
            raise
        self._listener = listener
        self._spawn(self._accept_loop)
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Stops listening, removes the socket file and closes every connection."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            connections = list(self._connections)
        if self._listener is not None:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._listener.close()
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass
        for connection in connections:
            self._end(connection, "closed here")
        for thread in self._threads:
            thread.join(5)

    def close_connection(self, connection=None):
        """Closes one connection (the latest by default) and keeps listening."""
        connection = connection or self.current()
        if connection is None:
            raise AssertionError("no connection to close")
        self._end(connection, "closed here")
        return connection

    # --- what arrived -----------------------------------------------------------------------------

    def frames(self):
        with self._lock:
            return list(self._frames)

    def events(self):
        """(topic, payload) of every event packet received, in order."""
        return [(f.topic, f.payload) for f in self.frames() if f.topic is not None]

    def connections(self):
        with self._lock:
            return list(self._connections)

    def current(self):
        """The latest connection if it is still open, else None."""
        with self._lock:
            if self._connections and self._connections[-1].ended is None:
                return self._connections[-1]
            return None

    def wait_frames(self, predicate=lambda f: True, count=1, timeout=10.0):
        """The frames received so far that satisfy predicate, once there are at least count;
        AssertionError when there are fewer after timeout."""
        return self._wait(lambda: [f for f in self._frames if predicate(f)], count, timeout, "frames")

    def wait_connections(self, count=1, timeout=10.0):
        """Every connection accepted so far, once there are at least count."""
        return self._wait(lambda: list(self._connections), count, timeout, "connections")

    def wait_ended(self, connection, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._lock:
            while connection.ended is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("connection %d still open after %gs" % (connection.number, timeout))
                self._lock.wait(left)
        return connection

    def _wait(self, collect, count, timeout, what):
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                found = collect()
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%d of %d %s after %gs; frames: %r"
                                         % (len(found), count, what, timeout, [f.body[:200] for f in self._frames]))
                self._lock.wait(min(left, 0.5))

    # --- sending ----------------------------------------------------------------------------------

    def send_raw(self, data, connection=None):
        """Sends bytes as they are on a connection (the latest by default)."""
        connection = connection or self.current()
        if connection is None:
            raise AssertionError("no connection to send on")
        connection.sock.sendall(data)

    def send_frame(self, body, connection=None):
        self.send_raw(frame(body), connection)

    def send_packet(self, packet, connection=None):
        self.send_frame(packet_text(packet), connection)

    # --- inside -----------------------------------------------------------------------------------

    def _spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _accept_loop(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return   # closed
            with self._lock:
                if self._closed:
                    sock.close()
                    return
                connection = Connection(len(self._connections) + 1, time.monotonic(), sock)
                self._connections.append(connection)
                self._lock.notify_all()
            if self.on_connection:
                self.on_connection("connected", connection)
            self._spawn(self._read_loop, connection)

    def _read_loop(self, connection):
        reason = "end of stream"
        try:
            while True:
                prefix = _read_exactly(connection.sock, SIZE.size)
                if prefix is None:
                    break
                (size,) = SIZE.unpack(prefix)
                if size > MAX_FRAME:
                    reason = "frame size %d out of step" % size
                    break
                body = _read_exactly(connection.sock, size) if size else b""
                if body is None:
                    reason = "end of stream inside a frame"
                    break
                packet, members = _decode(body)
                received = Frame(connection.number, time.monotonic(), body, packet, members)
                with self._lock:
                    self._frames.append(received)
                    self._lock.notify_all()
                if self.on_frame:
                    self.on_frame(received)
        except OSError as error:
            reason = str(error)
        self._end(connection, reason)

    def _end(self, connection, reason):
        with self._lock:
            if connection.ended is not None:
                return
            connection.ended = time.monotonic()
            connection.end_reason = reason
            self._lock.notify_all()
        try:
            connection.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        connection.sock.close()
        if self.on_connection:
            self.on_connection("ended", connection)


def _read_exactly(sock, length):
    """length bytes, or None at the end of the stream (also in the middle)."""
    chunks, left = [], length
    while left:
        chunk = sock.recv(min(left, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


def describe(received):
    """The command's line for one frame."""
    if received.topic is not None:
        return "event %s %s" % (received.topic, packet_text(received.payload))
    return "frame %s" % received.body.decode("utf-8", "replace")


def main(argv=None):
    parser = argparse.ArgumentParser(description="A stand-in front-end: listens where the service dials and "
                                                 "prints what it receives.")
    parser.add_argument("--path", default=None,
                        help="socket path (default: $XDG_RUNTIME_DIR/bramble-pipe, else /tmp/bramble-pipe)")
    options = parser.parse_args(argv)
    path = options.path or default_path()
    output_lock = threading.Lock()

    def say(line):
        with output_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def on_connection(change, connection):
        say("%s %d" % (change, connection.number))

    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())
    try:
        front = FrontEnd(path, on_frame=lambda f: say(describe(f)), on_connection=on_connection).start()
    except OSError as error:
        sys.stderr.write("frontend: cannot listen on %s: %s\n" % (path, error))
        return 1
    say("listening on %s" % path)
    try:
        while not stop.wait(0.5):
            pass
    finally:
        front.on_connection = None
        front.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
