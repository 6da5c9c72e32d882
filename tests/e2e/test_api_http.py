"""The HTTP side of the local API: the address it listens on, unknown routes, the checks against
callers from other hosts and web pages, persistent connections, stalled clients, and oversized or
malformed requests."""

import http.client
import json
import socket
import threading
import unittest

import harness
import lan


def read_all(sock):
    chunks = []
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


class ListenAddressTest(harness.ServiceTestCase):
    """The service runs on the "service" host of a small LAN; callers on that host and on a box of
    the LAN connect to its port on each address. Beside the service, a control listener bound to
    every address of the host shows that each address is reachable from where the caller is, so
    that a refusal can only come from the service's own binding."""

    # (label, the caller's host, address, whether the service answers there); {lan} stands for the
    # service host's address on the LAN.
    CASES = [
        ("127.0.0.1 on its own host", "service", "127.0.0.1", True),
        ("another loopback address", "service", "127.0.0.2", False),
        ("IPv6 loopback", "service", "::1", False),
        ("its LAN address, from its own host", "service", "{lan}", False),
        ("its LAN address, from another host", "box", "{lan}", False),
    ]

    def control_listener(self, family):
        """The port of a listener on every address of the family; None without IPv6."""
        try:
            listener = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            return None
        self.addCleanup(listener.close)
        if family == socket.AF_INET6:
            listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        listener.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", 0))
        listener.listen(16)
        return listener.getsockname()[1]

    def test_only_127_0_0_1_reaches_the_service(self):
        with lan.Lan(networks=1, boxes=[1]) as net:
            hosts = {"service": net.service.ns, "box": net.boxes[0].ns}
            service = self.start_service(command_prefix=lan.exec_prefix(net.service.ns), ready=False)
            with lan.inside(net.service.ns):
                service.wait_ready()
                control = {family: self.control_listener(family) for family in (socket.AF_INET, socket.AF_INET6)}
            for label, host, address, answers in self.CASES:
                address = address.replace("{lan}", net.service.addresses[0])
                family = socket.AF_INET6 if ":" in address else socket.AF_INET
                with self.subTest(label), lan.inside(hosts[host]):
                    if control[family] is None:
                        self.skipTest("no IPv6 here")
                    socket.create_connection((address, control[family]), timeout=harness.REQUEST_TIMEOUT).close()
                    if not answers:
                        with self.assertRaises(ConnectionRefusedError):
                            socket.create_connection((address, service.port), timeout=harness.REQUEST_TIMEOUT).close()
                        continue
                    with socket.create_connection((address, service.port), timeout=harness.REQUEST_TIMEOUT) as s:
                        s.sendall(b"GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                        status, _, body = harness.parse_status_line(read_all(s))
                    self.assertEqual(status, 200)
                    self.assertEqual(json.loads(body)["data"], json.loads(harness.DEFAULT_CONFIG))
            service.stop()


class UnknownRouteTest(harness.ServiceTestCase):
    # GET / is the web console's page (test_console.py); the paths around it stay unknown.
    ROUTES = [
        ("GET", "/index.html"),
        ("GET", "/console/"),
        ("POST", "/"),
        ("GET", "/nope"),
        ("GET", "/api"),
        ("GET", "/api/attach/"),
        ("POST", "/api/attach"),
        ("GET", "/api/config/extra"),
        ("POST", "/API/CONFIG"),
        ("OPTIONS", "/api/config"),
    ]

    def test_unknown_routes_answer_404_in_plain_text(self):
        service = self.start_service()
        for method, path in self.ROUTES:
            with self.subTest(method=method, path=path):
                body = b'{"busid":"1-1"}' if method == "POST" else None
                status, headers, answer = service.request(method, path, body=body)
                self.assertEqual(status, 404)
                self.assertEqual(answer, b"404 page not found")
                self.assertTrue(headers.get("content-type", "").startswith("text/plain"), headers)
        self.assertEqual(harness.read_bytes(service.path(harness.CONFIG_NAME)), harness.DEFAULT_CONFIG)


class ForeignCallerTest(harness.ServiceTestCase):
    # (label, headers, expected HTTP status); "{port}" stands for the service's port.
    CASES = [
        ("neither Origin nor Sec-Fetch-Site", {}, 200),
        ("Host localhost", {"Host": "localhost"}, 200),
        ("Host localhost with port", {"Host": "localhost:{port}"}, 200),
        ("Host LOCALHOST", {"Host": "LOCALHOST:{port}"}, 200),
        ("Host 127.0.0.1 with port", {"Host": "127.0.0.1:{port}"}, 200),
        ("Host other loopback address", {"Host": "127.9.8.7"}, 200),
        ("Host [::1] with port", {"Host": "[::1]:{port}"}, 200),
        ("Host evil.example", {"Host": "evil.example"}, 403),
        ("Host evil.example with port", {"Host": "evil.example:{port}"}, 403),
        ("Host localhost as subdomain", {"Host": "localhost.evil.example"}, 403),
        ("Host loopback address as subdomain", {"Host": "127.0.0.1.evil.example:{port}"}, 403),
        ("Host private address", {"Host": "192.168.1.10:{port}"}, 403),
        ("Origin the service's own", {"Origin": "http://127.0.0.1:{port}"}, 200),
        ("Origin the service's own as localhost", {"Origin": "http://localhost:{port}"}, 200),
        ("Origin localhost:3000", {"Origin": "http://localhost:3000"}, 403),
        ("Origin 127.0.0.1:8080", {"Origin": "http://127.0.0.1:8080"}, 403),
        ("Origin https localhost", {"Origin": "https://localhost"}, 403),
        ("Origin [::1]", {"Origin": "http://[::1]:5173"}, 403),
        ("Origin evil.example", {"Origin": "http://evil.example"}, 403),
        ("Origin null", {"Origin": "null"}, 403),
        ("Origin localhost as subdomain", {"Origin": "http://localhost.evil.example"}, 403),
        ("Origin with loopback user part", {"Origin": "http://127.0.0.1@evil.example"}, 403),
        ("Origin file scheme", {"Origin": "file://"}, 403),
        ("origin header in lower case", {"origin": "http://evil.example"}, 403),
        ("Sec-Fetch-Site cross-site", {"Sec-Fetch-Site": "cross-site"}, 403),
        ("Sec-Fetch-Site same-origin", {"Sec-Fetch-Site": "same-origin"}, 200),
        ("Sec-Fetch-Site none", {"Sec-Fetch-Site": "none"}, 200),
        ("loopback Origin from a cross-site page",
         {"Origin": "http://localhost:3000", "Sec-Fetch-Site": "cross-site"}, 403),
        ("loopback Origin with foreign Host", {"Host": "evil.example", "Origin": "http://localhost:3000"}, 403),
    ]

    def headers_for(self, headers, port):
        return {name: value.replace("{port}", str(port)) for name, value in headers.items()}

    def test_callers_from_other_hosts_and_pages_are_refused(self):
        service = self.start_service()
        for label, headers, expected in self.CASES:
            with self.subTest(label):
                answer = self.assertJsonAnswer(
                    service.request("GET", "/api/config", headers=self.headers_for(headers, service.port)),
                    status=expected)
                if expected == 403:
                    self.assertEqual(answer.keys_in_order, ["code", "msg"])
                    self.assertEqual(answer["code"], 403)
                    self.assertIsInstance(answer["msg"], str)
                    self.assertNotEqual(answer["msg"], "")
                else:
                    self.assertEqual(answer["code"], 200)
                    self.assertIn("data", answer)

    def test_refused_changes_leave_the_file_alone(self):
        service = self.start_service()
        for label, headers, expected in self.CASES:
            if expected != 403:
                continue
            with self.subTest(label):
                answer = self.assertJsonAnswer(
                    service.request("POST", "/api/config", body='{"autoStart":true,"manualBox":["x"]}',
                                    headers=self.headers_for(headers, service.port)),
                    status=403)
                self.assertEqual(answer["code"], 403)
                self.assertEqual(harness.read_bytes(service.path(harness.CONFIG_NAME)), harness.DEFAULT_CONFIG)
        # The same change from a page of the service's own origin goes through.
        answer = self.assertJsonAnswer(service.request("POST", "/api/config", body='{"autoStart":true}',
                                                       headers={"Origin": "http://127.0.0.1:%d" % service.port}))
        self.assertIs(answer["data"]["autoStart"], True)


class ConnectionTest(harness.ServiceTestCase):
    def test_two_requests_share_one_connection(self):
        service = self.start_service()
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=harness.REQUEST_TIMEOUT)
        self.addCleanup(conn.close)
        status, headers, body = harness.request(service.port, "GET", "/api/config", connection=conn)
        self.assertEqual(status, 200)
        self.assertNotEqual(headers.get("connection", "").lower(), "close")
        first_socket = conn.sock
        self.assertIsNotNone(first_socket)
        local_address = first_socket.getsockname()
        status, _, body = harness.request(service.port, "POST", "/api/config", body='{"autoStart":true}',
                                          connection=conn)
        self.assertEqual(status, 200)
        self.assertIs(json.loads(body)["data"]["autoStart"], True)
        # http.client reconnects silently when the service closed the connection; it did not.
        self.assertIs(conn.sock, first_socket)
        self.assertEqual(conn.sock.getsockname(), local_address)

    def test_connection_stays_open_across_every_kind_of_answer(self):
        service = self.start_service()
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=harness.REQUEST_TIMEOUT)
        self.addCleanup(conn.close)
        steps = [
            # (method, path, headers, body, HTTP status, envelope code or None for plain text)
            ("GET", "/nope", {}, None, 404, None),
            ("GET", "/api/config", {"Origin": "http://evil.example"}, None, 403, 403),
            ("POST", "/api/config", {}, "{", 200, 502),
            ("POST", "/api/config", {}, '{"connectTimeout":11}', 200, 200),
            ("GET", "/api/config", {}, None, 200, 200),
        ]
        first_socket = None
        for method, path, headers, body, status, code in steps:
            with self.subTest(method=method, path=path, headers=headers):
                got_status, _, answer = harness.request(service.port, method, path, headers=headers, body=body,
                                                        connection=conn)
                self.assertEqual(got_status, status)
                if code is not None:
                    self.assertEqual(json.loads(answer)["code"], code)
                self.assertIsNotNone(conn.sock)  # http.client drops a socket the service closes
                if first_socket is None:
                    first_socket = conn.sock
                self.assertIs(conn.sock, first_socket)
        self.assertEqual(json.loads(answer)["data"]["connectTimeout"], 11)

    def test_connection_close_is_honoured(self):
        service = self.start_service()
        raw = harness.raw_exchange(service.port, b"GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                 b"Connection: close\r\n\r\n")
        status, head, body = harness.parse_status_line(raw)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["code"], 200)

    def test_pipelined_requests_are_answered_in_order(self):
        service = self.start_service()
        raw = harness.raw_exchange(service.port,
                                   b"GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                   b"GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        self.assertEqual(raw.count(b"HTTP/1.1 "), 2)
        first, second = raw.index(b"HTTP/1.1 404"), raw.index(b"HTTP/1.1 200")
        self.assertLess(first, second)

    def test_stalled_clients_do_not_hold_up_others(self):
        service = self.start_service()
        stalled = []
        for _ in range(2):
            s = socket.create_connection(("127.0.0.1", service.port), timeout=5)
            self.addCleanup(s.close)
            s.sendall(b"GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ")
            stalled.append(s)
        # The bound stays below the service's read time-out (20 s), after which the stalled
        # connections would be closed anyway.
        status, _, body = service.request("GET", "/api/config", timeout=10)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["code"], 200)
        # The stalled connections are still open and unanswered: no data, no end of stream.
        for s in stalled:
            s.setblocking(False)
            with self.assertRaises(BlockingIOError):
                s.recv(1)


class OversizedAndMalformedTest(harness.ServiceTestCase):
    def header_block(self, size):
        lines = [b"GET /api/config HTTP/1.1", b"Host: 127.0.0.1", b"Connection: close"]
        total = sum(len(line) + 2 for line in lines)
        n = 0
        while total < size:
            line = b"X-Fill-%d: " % n + b"a" * 8000
            lines.append(line)
            total += len(line) + 2
            n += 1
        return b"\r\n".join(lines) + b"\r\n\r\n"

    def exchange_tolerating_early_close(self, port, data):
        """Sends data and reads the answer; the service may answer and close before it has read
        everything, which is what a refused oversized request looks like."""
        with socket.create_connection(("127.0.0.1", port), timeout=harness.REQUEST_TIMEOUT) as s:
            chunks = []

            def reader():
                while True:
                    try:
                        chunk = s.recv(65536)
                    except OSError:
                        return
                    if not chunk:
                        return
                    chunks.append(chunk)

            thread = threading.Thread(target=reader)
            thread.start()
            try:
                s.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass
            thread.join(harness.REQUEST_TIMEOUT)
            return b"".join(chunks)

    def test_header_block_size_limit(self):
        service = self.start_service()
        cases = [
            ("half a MiB", 512 * 1024, 200),
            ("over 1 MiB", 1024 * 1024 + 64 * 1024, 431),
            ("4 MiB", 4 * 1024 * 1024, 431),
        ]
        for label, size, expected in cases:
            with self.subTest(label):
                raw = self.exchange_tolerating_early_close(service.port, self.header_block(size))
                self.assertTrue(raw.startswith(b"HTTP/1.1 "), raw[:200])
                self.assertEqual(harness.parse_status_line(raw)[0], expected)
                # The service keeps serving.
                self.assertEqual(service.request("GET", "/api/config")[0], 200)

    def test_malformed_requests_get_400_and_the_service_keeps_serving(self):
        service = self.start_service()
        cases = [
            ("binary garbage", b"\x00\x01\x02garbage\r\n\r\n"),
            ("no HTTP version", b"GET /api/config\r\n\r\n"),
            ("header without colon", b"GET /api/config HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"),
            ("bad content length", b"POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n"),
        ]
        for label, data in cases:
            with self.subTest(label):
                raw = self.exchange_tolerating_early_close(service.port, data)
                self.assertEqual(harness.parse_status_line(raw)[0], 400, raw[:200])
                self.assertEqual(service.request("GET", "/api/config")[0], 200)
        self.assertEqual(harness.read_bytes(service.path(harness.CONFIG_NAME)), harness.DEFAULT_CONFIG)


if __name__ == "__main__":
    unittest.main()
