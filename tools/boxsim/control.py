"""The control port: accepts any number of connections, one thread each. A connection's first
request decides what it is:

    device list  the device list (bent by the faults), then the connection is closed
    import       the import reply (as the bus id's import mode says); after a successful one the
                 connection serves the device (usbdevice.py) until the client closes it or a
                 release of the bus id ends it
    release      the release reply: the device's serving connection is closed if it has one

Any other request is logged and the connection closed."""

import queue
import socket
import threading
import time

import faults as faultmod
import records
import usbdevice
from tcpserver import TcpServer

CLAIM_WAIT = 1.0            # how long an import waits for an earlier holder's connection to end
MAX_TRANSFER = 16 << 20     # the largest OUT transfer read; a longer one ends the connection
RELEASED = 0                # detach codes of the release reply
NOT_IMPORTED = -1


class _Import:
    """A bus id's import: the connection that serves it; released once a release has closed it."""

    def __init__(self, conn, sock):
        self.conn = conn
        self.sock = sock
        self.released = False


def _other_busid(text):
    """A bus id text that is surely not text."""
    other = (b"wrong-" + text)[:records.BUSID_SIZE]
    if other == text:
        other = b"x" + text[1:]
    return other


class _ReplySender:
    """Sends the replies on a device's connection. With a reply delay, each reply goes out that
    long after its command arrived, from a thread of its own, so that commands sent back to back
    are not delayed one after the other; in order, in any case."""

    def __init__(self, sock, delay, log):
        self._sock = sock
        self._delay = delay
        self._log = log
        self._cancelled = threading.Event()
        self._queue = None
        if delay > 0:
            self._queue = queue.Queue()
            self._broken = False
            self._thread = threading.Thread(target=self._run, daemon=True)
            self._thread.start()

    def send(self, reply, received_at, event, **fields):
        """Sends reply (at received_at + the delay), then logs event with fields."""
        if self._queue is None:
            self._sock.sendall(reply)
            self._log.write(event, **fields)
        else:
            self._queue.put((received_at + self._delay, reply, event, fields))

    def _run(self):
        while True:
            item = self._queue.get()
            if item is None:
                return
            due, reply, event, fields = item
            if self._broken:
                continue
            left = due - time.monotonic()
            if (left > 0 and self._cancelled.wait(left)) or self._cancelled.is_set():
                self._broken = True
                continue
            try:
                self._sock.sendall(reply)
            except OSError:
                self._broken = True
                continue
            self._log.write(event, **fields)

    def close(self, cancel=False):
        """Returns once every reply queued so far is sent (or cannot be); with cancel, drops those
        still waiting for their time."""
        if cancel:
            self._cancelled.set()
        if self._queue is not None:
            self._queue.put(None)
            self._thread.join()


class ControlServer(TcpServer):
    def __init__(self, host, port, devices, faults, log, import_modes=None, release_modes=None,
                 keepalive=None):
        """import_modes, release_modes: bus id (records.busid_key) -> faults.Mode; keepalive: the
        seconds of silence after which a connection is probed (None: the system's)."""
        super().__init__(host, port, log)
        self.keepalive = keepalive
        self.devices = devices
        self.faults = faults
        self.import_modes = import_modes or {}
        self.release_modes = release_modes or {}
        self._imports = {}              # bus id (records.busid_key) -> _Import
        self._imports_changed = threading.Condition(self._lock)

    def _configure(self, sock):
        """A box that probes silent connections frees the devices of a client that vanished (its
        power or its network went away): three unanswered probes a second apart end the connection."""
        if self.keepalive is None:
            return
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE, max(1, int(self.keepalive)))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL, 1)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT, 3)
        # Replies that go unacknowledged as long end it too.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT, (max(1, int(self.keepalive)) + 3) * 1000)

    def wakeup_fileno(self):
        """A descriptor for signal.set_wakeup_fd, so that a signal wakes the accept loop."""
        return self._stopping.writer_fileno()

    def serve_forever(self):
        """Accepts until stop() is called (from a signal handler or another thread), then closes
        every connection and returns."""
        self._accept_loop()
        self._end_connections()

    def close(self):
        """After serve_forever and after signal.set_wakeup_fd(-1)."""
        self._stopping.close()

    # --- one connection --------------------------------------------------------------------------

    def _finish(self, sock, reason):
        if reason not in ("client_closed", "shutdown", "error"):
            try:
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def _converse(self, conn_id, sock, peer):
        """The connection's first request decides what it is: a device list, an import (after
        which the connection serves the device), or a release."""
        header = self._read_exactly(sock, records.REQUEST_SIZE)
        if self._stopping.is_set():
            return "shutdown"
        if len(header) < records.REQUEST_SIZE:
            self.log.write("request", conn=conn_id, peer=peer, bytes=header.hex(), complete=False)
            return "short_request"
        version, command, status = records.decode_header(header)
        parsed = dict(version=version, command="0x%04x" % command, status=status)
        if header == records.DEVLIST_REQUEST:
            self.log.write("request", conn=conn_id, peer=peer, bytes=header.hex(), complete=True,
                           **parsed)
            return self._device_list(conn_id, sock, peer)
        handler = None
        if version == records.VERSION and status == 0:
            handler = {records.CMD_IMPORT_REQUEST: self._import,
                       records.CMD_RELEASE_REQUEST: self._release}.get(command)
        if handler is None:
            self.log.write("request", conn=conn_id, peer=peer, bytes=header.hex(), complete=True,
                           **parsed)
            self.log.write("unknown_request", conn=conn_id, peer=peer, **parsed)
            return "unknown_request"
        busid = self._read_exactly(sock, records.BUSID_SIZE)
        if self._stopping.is_set():
            return "shutdown"
        complete = len(busid) == records.BUSID_SIZE
        self.log.write("request", conn=conn_id, peer=peer, bytes=(header + busid).hex(),
                       complete=complete, busid=records.busid_text(busid), busid_field=busid.hex(),
                       **parsed)
        if not complete:
            return "short_request"
        return handler(conn_id, sock, peer, records.busid_key(busid))

    def _reply_delay(self):
        """Waits the reply delay; True when the simulator is stopping meanwhile."""
        return self.faults.reply_delay > 0 and self._stopping.wait(self.faults.reply_delay)

    # --- the device list -------------------------------------------------------------------------

    def _device_list(self, conn_id, sock, peer):
        faults = self.faults
        if faults.delay > 0:
            self.log.write("delay", conn=conn_id, seconds=faults.delay)
            if self._stopping.wait(faults.delay):
                return "shutdown"
        if faults.close_early:
            return "close_early"
        if faults.silent:
            self.log.write("silent", conn=conn_id)
            return self._hold(conn_id, sock)

        reply = records.encode_devlist_reply(self.devices, faults.claim_count)
        length = len(reply) if faults.cut_after is None else min(faults.cut_after, len(reply))
        if self._reply_delay():
            return "shutdown"
        sock.sendall(reply[:length])
        self.log.write("reply", conn=conn_id, peer=peer, bytes_sent=length, reply_length=len(reply),
                       num_devices=len(self.devices) if faults.claim_count is None else faults.claim_count,
                       devices_sent=len(self.devices))
        if faults.cut_after is not None:
            return "cut"
        if faults.claim_count is not None:
            return self._hold(conn_id, sock)
        return "done"

    # --- import ----------------------------------------------------------------------------------

    def _import(self, conn_id, sock, peer, busid):
        device = self._find(busid)
        mode = self.import_modes.get(busid, faultmod.NORMAL)
        if device is None:
            mode = faultmod.IMPORT_NAMED["nodev"]
        event = dict(conn=conn_id, peer=peer, busid=records.busid_text(busid), mode=mode.text)
        if mode.kind == "close":
            self.log.write("import", **event, bytes_sent=0, imported=False)
            return "import_close"
        if mode.kind == "silent":
            self.log.write("import", **event, bytes_sent=0, imported=False)
            self.log.write("silent", conn=conn_id)
            return self._hold(conn_id, sock)

        imported = False
        if mode.kind == "status":
            reply = records.encode_import_reply(mode.value)
        else:
            held_by = self._claim(busid, conn_id, sock)
            if held_by is not None:
                reply = records.encode_import_reply(records.STATUS_BUSY)
                event["held_by"] = held_by
            else:
                imported = True
                values = dict(device)
                if mode.kind == "wrong-busid":
                    values["busId"] = _other_busid(busid)
                record = records.encode_record(records.DEVICE_FIELDS, records.DEVICE_RECORD_SIZE,
                                               values)
                version = records.WRONG_VERSION if mode.kind == "wrong-version" else records.VERSION
                reply = records.encode_import_reply(records.STATUS_OK, record, version)
                event["record_busid"] = records.busid_text(values["busId"])
        try:
            if self._reply_delay():
                return "shutdown"
            sock.sendall(reply)
            version, _, status = records.decode_header(reply)
            self.log.write("import", **event, bytes_sent=len(reply), version=version,
                           status=status, imported=imported)
            if not imported:
                return "import_failed"
            return self._serve_device(conn_id, sock, peer, busid, device)
        finally:
            if imported:
                self._unclaim(busid, conn_id)

    def _find(self, busid):
        for device in self.devices:
            if records.busid_key(device["busId"]) == busid:
                return device
        return None

    def _claim(self, busid, conn_id, sock):
        """Marks busid imported by this connection; when another connection holds it, waits up to
        CLAIM_WAIT seconds for that one to end (its client may just have closed it) and returns the
        holder's connection number if it does not."""
        deadline = time.monotonic() + CLAIM_WAIT
        with self._imports_changed:
            while busid in self._imports:
                left = deadline - time.monotonic()
                if left <= 0 or self._stopping.is_set():
                    return self._imports[busid].conn
                self._imports_changed.wait(left)
            self._imports[busid] = _Import(conn_id, sock)
        return None

    def _unclaim(self, busid, conn_id):
        with self._imports_changed:
            if busid in self._imports and self._imports[busid].conn == conn_id:
                del self._imports[busid]
                self._imports_changed.notify_all()

    # --- serving an imported device --------------------------------------------------------------

    def _serve_device(self, conn_id, sock, peer, busid, device):
        """Answers transfer commands until the client closes or a release ends the import."""
        with self._lock:
            claim = self._imports[busid]
        simulated = usbdevice.SimulatedDevice(device)
        sender = _ReplySender(sock, self.faults.reply_delay, self.log)
        reason = "error"
        try:
            reason = self._transfers(conn_id, sock, claim, simulated, sender)
            return reason
        except OSError:
            if not claim.released:
                raise
            reason = "released"
            return reason
        finally:
            # Replies still waiting are sent unless a release or the shutdown ended the connection.
            sender.close(cancel=reason in ("released", "shutdown", "error")
                         or self._stopping.is_set())
            simulated.close()

    def _send_completion(self, conn_id, sender, done, received_at):
        reply = records.encode_ret_submit(done.command, done.status, done.actual_length, done.data)
        sender.send(reply, received_at, "ret_submit", conn=conn_id,
                    seqnum=done.command.seqnum.hex(), status=done.status,
                    actual_length=done.actual_length, header=reply[:48].hex(),
                    data=done.data.hex())

    def _transfers(self, conn_id, sock, claim, simulated, sender):
        """Reads and answers commands in the order they come. A submit that the device cannot
        answer yet (an IN that waits for data, a request it never answers) does not hold up the
        ones behind it: it is answered when a later command lets it finish, or unlinked."""
        while True:
            header = self._read_exactly(sock, records.USBIP_HEADER_SIZE)
            if claim.released:
                return "released"
            if self._stopping.is_set():
                return "shutdown"
            if len(header) < records.USBIP_HEADER_SIZE:
                if header:
                    self.log.write("short_command", conn=conn_id, bytes=header.hex())
                return "client_closed"
            received_at = time.monotonic()
            code = records.usbip_command_code(header)
            if code == records.USBIP_CMD_SUBMIT:
                command = records.decode_submit(header)
                out_data = b""
                if command.direction == records.USBIP_DIR_OUT and command.transfer_buffer_length:
                    if command.transfer_buffer_length > MAX_TRANSFER:
                        self.log.write("bad_command", conn=conn_id, header=header.hex(),
                                       message="OUT length %d is over %d"
                                               % (command.transfer_buffer_length, MAX_TRANSFER))
                        return "bad_command"
                    out_data = self._read_exactly(sock, command.transfer_buffer_length)
                    received_at = time.monotonic()
                fields = command._asdict()
                del fields["command"], fields["seqnum"], fields["setup"]
                self.log.write("submit", conn=conn_id, header=header.hex(),
                               seqnum=command.seqnum.hex(), setup=command.setup.hex(),
                               control=usbdevice.describe_setup(command.setup)
                               if command.endpoint == 0 else None,
                               data=out_data.hex(), **fields)
                if len(out_data) < (command.transfer_buffer_length
                                    if command.direction == records.USBIP_DIR_OUT else 0):
                    return "released" if claim.released else "client_closed"
                completions = simulated.submit(command, out_data)
                if not any(done.command is command for done in completions):
                    self.log.write("pending", conn=conn_id, seqnum=command.seqnum.hex(),
                                   waiting=simulated.waiting())
                for done in completions:
                    self._send_completion(conn_id, sender, done, received_at)
            elif code == records.USBIP_CMD_UNLINK:
                command = records.decode_unlink(header)
                self.log.write("unlink", conn=conn_id, header=header.hex(),
                               seqnum=command.seqnum.hex(),
                               unlink_seqnum=command.unlink_seqnum.hex(), devid=command.devid,
                               direction=command.direction, endpoint=command.endpoint)
                status = simulated.unlink(command.unlink_seqnum)
                reply = records.encode_ret_unlink(command, status)
                sender.send(reply, received_at, "ret_unlink", conn=conn_id,
                            seqnum=command.seqnum.hex(), status=status, header=reply.hex())
            else:
                self.log.write("unknown_command", conn=conn_id, header=header.hex(),
                               command=code)
                return "unknown_command"

    # --- release ---------------------------------------------------------------------------------

    def _release(self, conn_id, sock, peer, busid):
        mode = self.release_modes.get(busid, faultmod.NORMAL)
        event = dict(conn=conn_id, peer=peer, busid=records.busid_text(busid), mode=mode.text)
        if mode.kind == "close":
            self.log.write("release", **event, bytes_sent=0, released=False)
            return "release_close"
        if mode.kind == "silent":
            self.log.write("release", **event, bytes_sent=0, released=False)
            self.log.write("silent", conn=conn_id)
            return self._hold(conn_id, sock)
        released = None
        if mode.kind == "status":
            reply = records.encode_release_reply(mode.value)
        else:
            released = self._end_import(busid)
            code = RELEASED if released is not None else NOT_IMPORTED
            if mode.kind == "code":
                code = mode.value
            reply = records.encode_release_reply(0, code)
            event["code"] = code
        if released is not None:
            event["released_conn"] = released
        if self._reply_delay():
            return "shutdown"
        sock.sendall(reply)
        self.log.write("release", **event, bytes_sent=len(reply),
                       status=records.decode_header(reply)[2], released=released is not None)
        return "done"

    def _end_import(self, busid):
        """Closes the connection that serves busid, if any, and waits (a little) until its thread
        has let go of it; returns that connection's number, or None when busid is not imported."""
        with self._imports_changed:
            claim = self._imports.get(busid)
            if claim is None:
                return None
            claim.released = True
            try:
                claim.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            deadline = time.monotonic() + CLAIM_WAIT
            while self._imports.get(busid) is claim and time.monotonic() < deadline:
                self._imports_changed.wait(deadline - time.monotonic())
        return claim.conn

    def _read_exactly(self, sock, size):
        """Up to size bytes: fewer only when the peer closes first."""
        data = b""
        while len(data) < size:
            chunk = sock.recv(size - len(data))
            if not chunk:
                break
            data += chunk
        return data

