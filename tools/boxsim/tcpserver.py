"""What the simulator's TCP servers (the control port and the web API) share: the listener, an
accept loop that the stop signal ends, one thread per connection, and the end of every connection
at shutdown. A server supplies _converse (one connection's exchange, returning the reason it ended)
and _finish (what happens to the socket before it closes); EVENTS names its log events."""

import selectors
import socket
import threading

from stopsignal import StopSignal, format_address


class TcpServer:
    EVENTS = {"accepted": "accepted", "error": "error", "closed": "closed", "received": "received"}

    def __init__(self, host, port, log):
        self.host = host
        self.log = log
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        try:
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self._listener.bind((host, port))
            self._listener.listen(64)
        except OSError:
            self._listener.close()
            raise
        self.port = self._listener.getsockname()[1]
        self._stopping = StopSignal()
        self._lock = threading.Lock()
        self._connections = {}          # id -> socket
        self._threads = []
        self._next_id = 1

    @property
    def address(self):
        return format_address(self.host, self.port)

    def stop(self):
        """Safe to call from a signal handler; returns at once."""
        self._stopping.set()

    def _accept_loop(self):
        """Accepts until stop(). The stop signal's socket is also woken by signals that do not
        stop (signal.set_wakeup_fd), so its bytes are drained."""
        with selectors.DefaultSelector() as selector:
            selector.register(self._listener, selectors.EVENT_READ)
            selector.register(self._stopping.reader, selectors.EVENT_READ)
            while not self._stopping.is_set():
                for key, _ in selector.select():
                    if key.fileobj is self._stopping.reader:
                        self._stopping.drain()
                    elif not self._stopping.is_set():
                        self._accept()

    def _accept(self):
        try:
            sock, peer = self._listener.accept()
        except OSError as e:
            self.log.write(self.EVENTS["error"], message="accept failed: %s" % e)
            return
        peer = format_address(peer[0], peer[1])
        try:
            self._configure(sock)
        except OSError as e:
            self.log.write(self.EVENTS["error"], message="socket options: %s" % e)
        with self._lock:
            conn_id = self._next_id
            self._next_id += 1
            self._connections[conn_id] = sock
            thread = threading.Thread(target=self._serve, args=(conn_id, sock, peer), daemon=True)
            self._threads = [t for t in self._threads if t.is_alive()]
            self._threads.append(thread)
        self.log.write(self.EVENTS["accepted"], conn=conn_id, peer=peer)
        thread.start()

    def _configure(self, sock):
        """Sets options on an accepted connection; a server may add its own."""

    def _end_connections(self):
        """Closes the listener, wakes every connection's thread and waits for it."""
        self._listener.close()
        with self._lock:
            sockets = list(self._connections.values())
            threads = list(self._threads)
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)     # wakes a thread blocked in recv or send
            except OSError:
                pass
        for thread in threads:
            thread.join(5.0)

    def _serve(self, conn_id, sock, peer):
        reason = "error"
        try:
            reason = self._converse(conn_id, sock, peer)
        except OSError as e:
            if self._stopping.is_set():
                reason = "shutdown"
            else:
                self.log.write(self.EVENTS["error"], conn=conn_id, peer=peer, message=str(e))
        except Exception as e:      # a fault of the simulator's own: log it, end the connection
            self.log.write(self.EVENTS["error"], conn=conn_id, peer=peer, message="internal: %r" % e)
            raise
        finally:
            with self._lock:
                self._connections.pop(conn_id, None)
            self._finish(sock, reason)
            sock.close()
            self.log.write(self.EVENTS["closed"], conn=conn_id, peer=peer, reason=reason)

    def _hold(self, conn_id, sock):
        """Keeps the connection open, logging whatever arrives, until the client closes."""
        while True:
            chunk = sock.recv(4096)
            if self._stopping.is_set():
                return "shutdown"
            if not chunk:
                return "client_closed"
            self.log.write(self.EVENTS["received"], conn=conn_id, bytes=chunk.hex())

    def _converse(self, conn_id, sock, peer):
        raise NotImplementedError

    def _finish(self, sock, reason):
        pass
