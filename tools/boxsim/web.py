"""The box's web API (HTTP, port 80): one request a connection, answered with a JSON envelope
{"code": 200, "msg": "success", "data": ...} and Content-Length, then the connection is closed.

    GET /api/overview                 data: baseinfo, interface, usb
    GET /api/service/cloud/config     data: the cloud settings, only with a "Password" header that
                                      is the box's password; else HTTP 200 with
                                      {"code": 401, "msg": "password error"}

Another path gets HTTP 404, another method HTTP 405 (both with an envelope). The web modes
(faults.py) bend the answers, per path or for all: code, http, hang, endless and notjson replace
the answer whatever was asked; slow delays it; notobject, nodata and data change only the data
of an answer that would have carried some."""

import http
import socket
import threading

import box as boxmod
import faults as faultmod
from tcpserver import TcpServer

MAX_HEAD = 64 << 10         # a longer request head is refused with 431
MAX_BODY = 1 << 20          # a longer body is refused with 413
DRAIN_TIMEOUT = 1.0         # how long a closing connection waits for the client's end
ENDLESS_PIECE = 64 << 10    # endless answers send this much ...
ENDLESS_PAUSE = 0.01        # ... then pause this long: a few MB/s without spinning a core
ENDLESS_LENGTH = 10 ** 12   # the Content-Length endless:length claims
JSON_TYPE = "application/json; charset=utf-8"
OVERVIEW = "/api/overview"
CLOUD = "/api/service/cloud/config"
NOT_OBJECT = ["not", "an", "object"]
NOT_JSON = b"<html><body>busy</body></html>"


def _reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status %d" % status


class _Request:
    def __init__(self, head, body):
        self.head = head
        self.body = body
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        self.method = parts[0] if parts else ""
        self.target = parts[1] if len(parts) > 1 else ""
        self.version = parts[2] if len(parts) > 2 else ""
        self.path = self.target.partition("?")[0]
        self.headers = []
        for line in lines[1:]:
            if line:
                name, _, value = line.partition(":")
                self.headers.append([name, value.strip(" \t")])

    def header(self, name):
        """The first value of a header, the name compared without regard to case."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


class WebServer(TcpServer):
    EVENTS = {"accepted": "web_accepted", "error": "web_error", "closed": "web_closed",
              "received": "web_received"}

    def __init__(self, host, port, box, modes, log):
        """modes: {path or None: faults.Mode}."""
        super().__init__(host, port, log)
        self.box = box
        self.modes = modes
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def close(self):
        """After stop(): ends every connection, waits for the threads, closes the sockets."""
        if self._thread is not None:
            self._thread.join(5.0)
        self._end_connections()
        self._stopping.close()

    # --- one connection --------------------------------------------------------------------------

    def _finish(self, sock, reason):
        if reason in ("done", "refused"):
            self._drain(sock)

    def _drain(self, sock):
        """Half-closes and reads until the client's end, so that closing with unread bytes does
        not reset the connection under an answer the client has not read yet."""
        try:
            sock.shutdown(socket.SHUT_WR)
            sock.settimeout(DRAIN_TIMEOUT)
            while sock.recv(4096):
                pass
        except OSError:
            pass

    def _read_request(self, conn_id, sock, peer):
        """The request, or a reason to close when there is none to answer."""
        data = b""
        while b"\r\n\r\n" not in data:
            if len(data) > MAX_HEAD:
                self.log.write("web_request", conn=conn_id, peer=peer, complete=False,
                               head=data[:MAX_HEAD].decode("latin-1"))
                self._answer(conn_id, sock, 431, None, {"code": 431, "msg": "request head too long"})
                return "refused"
            chunk = sock.recv(65536)
            if self._stopping.is_set():
                return "shutdown"
            if not chunk:
                self.log.write("web_request", conn=conn_id, peer=peer, complete=False,
                               head=data.decode("latin-1"))
                return "short_request"
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        request = _Request(head, b"")
        length = request.header("Content-Length")
        wanted = int(length) if length is not None and length.strip().isdigit() else 0
        if wanted > MAX_BODY:
            self._log_request(conn_id, peer, request)
            self._answer(conn_id, sock, 413, None, {"code": 413, "msg": "body too long"})
            return "refused"
        while len(body) < wanted:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
        request.body = body
        return request

    def _log_request(self, conn_id, peer, request):
        self.log.write("web_request", conn=conn_id, peer=peer, complete=True, method=request.method,
                       target=request.target, path=request.path, version=request.version,
                       headers=request.headers, head=request.head.decode("latin-1"),
                       body=request.body.decode("latin-1"))

    def _converse(self, conn_id, sock, peer):
        request = self._read_request(conn_id, sock, peer)
        if isinstance(request, str):
            return request
        self._log_request(conn_id, peer, request)
        mode = faultmod.pick(self.modes, request.path)
        if mode.kind == "slow":
            self.log.write("web_delay", conn=conn_id, seconds=mode.value)
            if self._stopping.wait(mode.value):
                return "shutdown"
        if mode.kind == "hang":
            self.log.write("web_hang", conn=conn_id)
            return self._hold(conn_id, sock)
        if mode.kind == "endless":
            return self._endless(conn_id, sock, mode)
        if mode.kind == "http":
            self._answer(conn_id, sock, mode.value, mode,
                         {"code": mode.value, "msg": _reason(mode.value)})
        elif mode.kind == "code":
            code, message = mode.value
            self._answer(conn_id, sock, 200, mode, {"code": code, "msg": message})
        elif mode.kind == "notjson":
            self._send(conn_id, sock, 200, mode, NOT_JSON, "text/html", None)
        else:
            self._route(conn_id, sock, request, mode)
        return "done"

    def _route(self, conn_id, sock, request, mode):
        if request.path not in (OVERVIEW, CLOUD):
            self._answer(conn_id, sock, 404, mode, {"code": 404, "msg": "not found"})
            return
        if request.method != "GET":
            self._answer(conn_id, sock, 405, mode, {"code": 405, "msg": "method not allowed"})
            return
        if request.path == OVERVIEW:
            data = self.box.overview()
        else:
            if request.header("Password") != self.box.password:
                self.log.write("web_password", conn=conn_id, accepted=False,
                               given=request.header("Password"))
                self._answer(conn_id, sock, 200, mode, {"code": 401, "msg": "password error"})
                return
            self.log.write("web_password", conn=conn_id, accepted=True)
            data = self.box.cloud
        envelope = {"code": 200, "msg": "success", "data": data}
        if mode.kind == "notobject":
            envelope["data"] = NOT_OBJECT
        elif mode.kind == "nodata":
            del envelope["data"]
        elif mode.kind == "data":
            envelope["data"] = mode.value
        self._answer(conn_id, sock, 200, mode, envelope)

    def _answer(self, conn_id, sock, status, mode, envelope):
        self._send(conn_id, sock, status, mode, boxmod.compact(envelope).encode("utf-8"), JSON_TYPE,
                   envelope.get("code"))

    def _send(self, conn_id, sock, status, mode, body, content_type, code):
        head = ("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                % (status, _reason(status), content_type, len(body))).encode("latin-1")
        sock.sendall(head + body)
        self.log.write("web_reply", conn=conn_id, status=status, code=code,
                       mode=mode.text if mode else None, length=len(body),
                       body=body.decode("utf-8", "replace"))

    def _endless(self, conn_id, sock, mode):
        """200 and a body that never ends: until the client goes away or the simulator stops."""
        extra = {"close": "", "chunked": "Transfer-Encoding: chunked\r\n", "extension": "Transfer-Encoding: chunked\r\n",
                 "length": "Content-Length: %d\r\n" % ENDLESS_LENGTH}[mode.value]
        head = ("HTTP/1.1 200 OK\r\nContent-Type: %s\r\n%sConnection: close\r\n\r\n"
                % (JSON_TYPE, extra)).encode("latin-1")
        # extension: a chunk whose size line never ends (an endless chunk extension).
        first = b"1;filler=" if mode.value == "extension" else b'{"code":200,"msg":"success","data":{"filler":"'
        piece = b"a" * ENDLESS_PIECE
        self.log.write("web_endless", conn=conn_id, mode=mode.text)
        sent = 0
        try:
            sock.sendall(head)
            body = first
            while not self._stopping.is_set():
                if mode.value == "chunked":
                    body = b"%x\r\n%s\r\n" % (len(body), body)
                sock.sendall(body)
                sent += len(body)
                body = piece
                if self._stopping.wait(ENDLESS_PAUSE):
                    break
        except OSError:
            if self._stopping.is_set():
                return "shutdown"
            self.log.write("web_reply", conn=conn_id, status=200, code=None, mode=mode.text,
                           length=sent, body=None)
            return "client_closed"
        return "shutdown"

