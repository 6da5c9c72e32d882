"""Boxes that misbehave on every surface: the control port, the web API and the UDP port. After
each case the service is alive, answers GET /api/config at once, and holds no more memory and no
more descriptors than before it."""

import json
import os
import time
import unittest

import hostile_box as hb
from harness import BUILD_DIR, SLOW_BUILD, ServiceTestCase, status_value

BOX = "127.0.0.3"
BROADCAST = "127.255.255.255"
PROMPT = 15.0 if SLOW_BUILD else 3.0        # GET /api/config answers within this
SETTLE = 30.0 if SLOW_BUILD else 15.0       # connections the service gave up on are closed by then
MEMORY_BOUND = 64 * 1024                    # kB over the resident size before the case
DISCOVERY_PASS = 40.0 if SLOW_BUILD else 20.0


def reset_peak(pid):
    """Starts VmHWM (the peak resident size) again from the resident size now."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def oversized_ping():
    return hb.b64(hb.ping_answer()[:-1] + b',"filler":"' + b"a" * 47000 + b'"}')


MALFORMED = [b"", b"\xff" * 64, b"!!!not base64!!!", hb.b64(b"<html>not JSON</html>"), hb.b64(b'{"hostname":"cut'),
             hb.b64(b"[" * 20000 + b"]" * 20000), hb.b64(b'["an","array"]'), hb.b64(hb.ping_answer())[:-3]]

# (name, what misbehaves: surface -> behaviour, what the service is asked to do)
CASES = [
    # The control port, met by the device list of GET /api/box_list.
    ("a device list that announces 2^32-1 devices", {"control": hb.claim(0xFFFFFFFF)}, "box_list"),
    ("device records without end", {"control": hb.stream(4096)}, "box_list"),
    ("records without end under a claim of 2^32-1", {"control": hb.stream(0xFFFFFFFF)}, "box_list"),
    ("records with 255 interfaces each, without end", {"control": hb.stream(4096, interfaces=255)}, "box_list"),
    ("a device list one byte at a time", {"control": hb.trickle(0.01)}, "box_list"),
    ("a reset in the middle of the device list", {"control": hb.reset_after(400)}, "box_list"),
    ("a control port that never answers", {"control": hb.silent()}, "box_list"),
    # The control port, met by an attach.
    ("a descriptor reply that claims 2 GiB", {"control": hb.submit_claim(0x7FFFFFFF)}, "attach"),
    ("a descriptor reply that claims 4 GiB - 16", {"control": hb.submit_claim(0xFFFFFFF0)}, "attach"),
    ("an import reply cut by a reset", {"control": hb.reset_after(300)}, "attach"),
    # The web API, met by the box list and by add_ip.
    ("an overview body without end", {"web": hb.endless(hb.HTTP_OK_HEAD + hb.ENVELOPE_START, b"a" * 65536)},
     "box_list"),
    ("an overview nested 100,000 deep", {"web": hb.send(hb.http_answer(hb.envelope(hb.nested(100000))))},
     "add_ip"),
    ("header lines without end", {"web": hb.endless(b"HTTP/1.1 200 OK\r\n", b"X-Filler: " + b"a" * 1000 + b"\r\n")},
     "box_list"),
    ("a chunk size line without end",
     {"web": hb.endless(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;x=", b"a" * 65536)}, "box_list"),
    ("trailer lines without end",
     {"web": hb.endless(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n",
                        b"X-Trailer: " + b"a" * 1000 + b"\r\n")}, "box_list"),
    ("a web API that resets at once", {"web": hb.reset_after(0)}, "add_ip"),
    # The UDP port, met by discovery.
    ("an oversized discovery answer", {"udp": hb.udp_answers([oversized_ping()])}, "discovery"),
    ("malformed discovery answers", {"udp": hb.udp_answers(MALFORMED)}, "discovery"),
    ("a flood of discovery answers", {"udp": hb.udp_flood(5000)}, "discovery"),
]


class HostileBoxTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.box = hb.HostileBox(BOX, broadcast=BROADCAST).__enter__()
        self.addCleanup(self.box.__exit__, None, None, None)
        work = self.new_workdir(config=json.dumps({"manualBox": [BOX], "connectTimeout": 2000000000}))
        with open(os.path.join(BUILD_DIR, "attacher"), "rb") as source, open(os.path.join(work, "attacher"), "wb") as f:
            f.write(source.read())
        os.chmod(os.path.join(work, "attacher"), 0o755)
        # No driver stand-in: an attach that gets past the box ends at the driver.
        self.service = self.start_service(workdir=work, env={"BRAMBLE_VHCI_SOCKET": os.path.join(work, "none.sock")})
        self.pid = self.service.process.pid

    def get(self, path, timeout=60, method="GET", body=None):
        headers = {"Content-Type": "application/json"} if body is not None else None
        status, _, body = self.service.request(method, path, body=body, headers=headers, timeout=timeout)
        self.assertEqual(status, 200)
        return json.loads(body.decode("utf-8"))

    def box_entry(self):
        return self.get("/api/box_list")["data"].get(BOX)

    def act(self, action):
        if action == "box_list":
            self.assertEqual(self.get("/api/box_list")["code"], 200)
        elif action == "attach":
            answer = self.get("/api/attach?ip=%s&busid=1-1" % BOX)
            self.assertIn(answer["code"], (100, 1001, 1003))
        elif action == "add_ip":
            self.get("/api/del_ip", method="POST", body=json.dumps({"remoteIp": BOX}))
            answer = self.get("/api/add_ip", method="POST", body=json.dumps({"remoteIp": BOX}))
            self.assertEqual(answer["code"], 502)
        elif action == "discovery":
            since = time.monotonic()
            deadline = since + DISCOVERY_PASS
            while not self.box.commands_since(since, "Ping") and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertTrue(self.box.commands_since(since, "Ping"), "no discovery pass reached the box")
            time.sleep(4)  # the pass reads answers for 3 s

    def assertServiceUnharmed(self, rss_before, fds_before):
        self.assertTrue(self.service.running(), self.service.stderr()[-2000:])
        started = time.monotonic()
        status, _, _ = self.service.request("GET", "/api/config", timeout=PROMPT)
        self.assertEqual(status, 200)
        self.assertLess(time.monotonic() - started, PROMPT)
        # The sanitizer build keeps freed memory in quarantine, so its resident size says nothing.
        # The peak counts too: memory taken while the box misbehaved and given back at its end.
        if not SLOW_BUILD:
            self.assertLess(status_value(self.pid, "VmRSS") - rss_before, MEMORY_BOUND)
            self.assertLess(status_value(self.pid, "VmHWM") - rss_before, MEMORY_BOUND)
        deadline = time.monotonic() + SETTLE
        while descriptors(self.pid) > fds_before and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertLessEqual(descriptors(self.pid), fds_before)

    def test_each_misbehaviour_leaves_the_service_unharmed(self):
        self.box_entry()  # what every later box list reuses is in place before the first figures
        for name, behaviours, action in CASES:
            with self.subTest(case=name):
                reset_peak(self.pid)
                rss_before, fds_before = status_value(self.pid, "VmRSS"), descriptors(self.pid)
                met = {surface: self.box.counts[surface] for surface in behaviours}
                for surface, behaviour in behaviours.items():
                    setattr(self.box, surface, behaviour)
                try:
                    self.act(action)
                finally:
                    self.box.control, self.box.web, self.box.udp = hb.normal(), hb.normal(), hb.udp_normal()
                # The misbehaving surface was really met (the box is back among the manual boxes
                # below, so every case asks it afresh).
                for surface, before in met.items():
                    self.assertGreater(self.box.counts[surface], before, surface)
                self.assertServiceUnharmed(rss_before, fds_before)
                self.assertIn(self.get("/api/add_ip", method="POST", body=json.dumps({"remoteIp": BOX}))["code"],
                              (200, 503))

    def test_texts_that_are_not_utf8_keep_the_box(self):
        # As Go reads JSON: each stray byte becomes U+FFFD, and the box stays in the list.
        self.box.overview = hb.overview_body(hardware=b"HW-\xff\xfe")
        self.box.udp = hb.udp_normal(hb.ping_answer(hostname=b"box-\xff\xed\xa0\x80"))
        self.get("/api/del_ip", method="POST", body=json.dumps({"remoteIp": BOX}))
        answer = self.get("/api/add_ip", method="POST", body=json.dumps({"remoteIp": BOX}))
        self.assertEqual(answer["code"], 200, (answer, self.service.log_text()[-3000:]))
        entry = self.box_entry()
        self.assertIsNotNone(entry, self.service.log_text()[-3000:])
        self.assertEqual((entry["online"], entry["hardware"]), (True, "HW-\ufffd\ufffd"))
        since = time.monotonic()
        deadline = since + 2 * DISCOVERY_PASS
        while time.monotonic() < deadline:
            if self.box.commands_since(since, "Ping") and time.monotonic() - self.box.commands_since(since, "Ping")[0] > 4:
                break
            time.sleep(0.2)
        self.assertEqual(self.box_entry()["hostname"], "box-\ufffd\ufffd\ufffd\ufffd")


if __name__ == "__main__":
    unittest.main()
