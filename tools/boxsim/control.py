"""The control port: accepts any number of connections, one thread each; on each it reads the
8-byte request, answers a device-list request with the device list (bent by the faults), and
closes. Any other request is logged and the connection closed."""

import selectors
import socket
import threading

import records


def format_address(host, port):
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


class ControlServer:
    def __init__(self, host, port, devices, faults, log):
        self.host = host
        self.devices = devices
        self.faults = faults
        self.log = log
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, port))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self._stopping = threading.Event()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        self._lock = threading.Lock()
        self._connections = {}          # id -> socket
        self._threads = []
        self._next_id = 1

    @property
    def address(self):
        return format_address(self.host, self.port)

    def wakeup_fileno(self):
        """A descriptor for signal.set_wakeup_fd, so that a signal wakes the accept loop even when
        the kernel hands it to a connection thread (Python runs handlers on the main thread only)."""
        return self._wake_w.fileno()

    # --- the accept loop -------------------------------------------------------------------------

    def serve_forever(self):
        """Accepts until stop() is called (from a signal handler or another thread), then closes
        every connection and returns."""
        with selectors.DefaultSelector() as selector:
            selector.register(self._listener, selectors.EVENT_READ)
            selector.register(self._wake_r, selectors.EVENT_READ)
            while not self._stopping.is_set():
                for key, _ in selector.select():
                    if key.fileobj is self._wake_r:
                        self._drain_wakeups()
                    elif not self._stopping.is_set():
                        self._accept()
        self._shut_down()

    def stop(self):
        """Safe to call from a signal handler."""
        self._stopping.set()
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass

    def _drain_wakeups(self):
        try:
            while self._wake_r.recv(256):
                pass
        except (BlockingIOError, InterruptedError):
            pass

    def _accept(self):
        try:
            sock, peer = self._listener.accept()
        except OSError as e:
            self.log.write("error", message="accept failed: %s" % e)
            return
        peer = format_address(peer[0], peer[1])
        with self._lock:
            conn_id = self._next_id
            self._next_id += 1
            self._connections[conn_id] = sock
            thread = threading.Thread(target=self._serve, args=(conn_id, sock, peer), daemon=True)
            self._threads = [t for t in self._threads if t.is_alive()]
            self._threads.append(thread)
        self.log.write("accepted", conn=conn_id, peer=peer)
        thread.start()

    def _shut_down(self):
        self._listener.close()
        with self._lock:
            sockets = list(self._connections.values())
            threads = list(self._threads)
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)     # wakes a thread blocked in recv
            except OSError:
                pass
        for thread in threads:
            thread.join(5.0)

    def close(self):
        """After serve_forever and after signal.set_wakeup_fd(-1)."""
        self._wake_r.close()
        self._wake_w.close()

    # --- one connection --------------------------------------------------------------------------

    def _serve(self, conn_id, sock, peer):
        reason = "error"
        try:
            reason = self._converse(conn_id, sock, peer)
        except OSError as e:
            if self._stopping.is_set():
                reason = "shutdown"
            else:
                self.log.write("error", conn=conn_id, peer=peer, message=str(e))
        finally:
            with self._lock:
                self._connections.pop(conn_id, None)
            if reason not in ("client_closed", "shutdown", "error"):
                try:
                    sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
            sock.close()
            self.log.write("closed", conn=conn_id, peer=peer, reason=reason)

    def _converse(self, conn_id, sock, peer):
        request = self._read_exactly(sock, records.REQUEST_SIZE)
        if self._stopping.is_set():
            return "shutdown"
        self.log.write("request", conn=conn_id, peer=peer, bytes=request.hex(),
                       complete=len(request) == records.REQUEST_SIZE)
        if len(request) < records.REQUEST_SIZE:
            return "short_request"
        if request != records.DEVLIST_REQUEST:
            version, command, status = records.decode_header(request)
            self.log.write("unknown_request", conn=conn_id, peer=peer, version=version,
                           command="0x%04x" % command, status=status)
            return "unknown_request"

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
        sock.sendall(reply[:length])
        self.log.write("reply", conn=conn_id, peer=peer, bytes_sent=length, reply_length=len(reply),
                       num_devices=len(self.devices) if faults.claim_count is None else faults.claim_count,
                       devices_sent=len(self.devices))
        if faults.cut_after is not None:
            return "cut"
        if faults.claim_count is not None:
            return self._hold(conn_id, sock)
        return "done"

    def _read_exactly(self, sock, size):
        """Up to size bytes: fewer only when the peer closes first."""
        data = b""
        while len(data) < size:
            chunk = sock.recv(size - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def _hold(self, conn_id, sock):
        """Keeps the connection open, logging whatever arrives, until the client closes."""
        while True:
            chunk = sock.recv(4096)
            if self._stopping.is_set():
                return "shutdown"
            if not chunk:
                return "client_closed"
            self.log.write("received", conn=conn_id, bytes=chunk.hex())
