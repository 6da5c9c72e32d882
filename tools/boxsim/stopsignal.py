"""The stop flag of a simulator server, which also wakes the server's selector loop."""

import socket
import threading


def format_address(host, port):
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


class StopSignal:
    """set() raises the flag and writes a byte to a socket pair whose reading end a selector
    watches, so a loop blocked in select() sees the stop at once. Safe to call from a signal
    handler."""

    def __init__(self):
        self._event = threading.Event()
        self.reader, self._writer = socket.socketpair()
        self.reader.setblocking(False)
        self._writer.setblocking(False)

    def set(self):
        self._event.set()
        try:
            self._writer.send(b"x")
        except OSError:
            pass

    def is_set(self):
        return self._event.is_set()

    def wait(self, timeout):
        return self._event.wait(timeout)

    def writer_fileno(self):
        """For signal.set_wakeup_fd: a signal then wakes the loop even when the kernel hands it to
        another thread (Python runs handlers on the main thread only)."""
        return self._writer.fileno()

    def drain(self):
        try:
            while self.reader.recv(256):
                pass
        except (BlockingIOError, InterruptedError):
            pass

    def close(self):
        self.reader.close()
        self._writer.close()
