"""Device endpoints of the real service against the box simulator, with no driver present:
the import and descriptor exchange on the wire, the refusals, and the release request."""

import json
import os
import shutil
import time
import unittest

from boxsim_process import BoxSim
from harness import BUILD_DIR, ServiceTestCase
from vhci_process import VhciEmu

ATTACHER = os.path.join(BUILD_DIR, "attacher")
SEQNUMS = ["ffffff07", "00000008", "01000008", "02000008"]


class AttachWithoutDriverTest(ServiceTestCase):
    box_address = "127.0.0.2"

    def setUp(self):
        super().setUp()
        self.work = self.new_workdir()
        shutil.copy(ATTACHER, os.path.join(self.work, "attacher"))
        # No emulator listens on this socket: the driver is "not installed".
        env = {"BRAMBLE_VHCI_SOCKET": os.path.join(self.work, "no-driver.sock")}
        self.service = self.start_service(workdir=self.work, env=env)

    def box(self, *options):
        return BoxSim(self.work, self.box_address, None, list(options))

    def get(self, path, timeout=30):
        status, _, body = self.service.request("GET", path, timeout=timeout)
        self.assertEqual(status, 200)
        return json.loads(body.decode("utf-8"))

    def test_attach_runs_import_and_four_submits_then_finds_no_driver(self):
        with self.box() as box:
            answer = self.get("/api/attach?ip=%s&busid=1-1" % self.box_address)
            events = box.events()
        self.assertEqual(answer, {"code": 1009, "msg": "vhci driver is not loaded"})
        imports = [e for e in events if e["event"] == "request" and e.get("command") == "0x8003"]
        self.assertEqual(len(imports), 1)
        self.assertEqual(imports[0]["bytes"], "0001800300000000" + "312d31".ljust(64, "0"))
        submits = [e for e in events if e["event"] == "submit"]
        self.assertEqual([s["seqnum"] for s in submits], SEQNUMS)
        self.assertEqual([(s["control"]["wValue"] >> 8, s["control"]["wLength"]) for s in submits],
                         [(2, 9), (1, 18), (2, 9), (2, box.declared_configuration_length("1-1"))])
        self.assertGreater(submits[3]["control"]["wLength"], 9)
        self.assertIn("bramble: error: vhci driver is not loaded", self.service.stderr())

    def test_seqnums_continue_across_attaches(self):
        with self.box() as box:
            self.get("/api/attach?ip=%s&busid=1-1" % self.box_address)
            self.get("/api/attach?ip=%s&busid=1-2" % self.box_address)
            events = box.events()
        seqnums = [e["seqnum"] for e in events if e["event"] == "submit"]
        self.assertEqual(seqnums[4:], ["03000008", "04000008", "05000008", "06000008"])

    def test_refusals(self):
        cases = [
            ("busy", {"code": 1007, "msg": "already used bus id: 1-1"}),
            ("nodev", {"code": 1008, "msg": "non-existent bus id: 1-1"}),
            ("status:1", {"code": 1006, "msg": "failed to attach: 6.000000"}),
            ("wrong-version", {"code": 1004, "msg": "failed to attach: 4.000000"}),
            ("wrong-busid", {"code": 1005, "msg": "failed to attach: 5.000000"}),
            ("close", {"code": 1003, "msg": "failed to attach: 3.000000"}),
        ]
        for mode, answer in cases:
            with self.subTest(mode=mode), self.box("--import", "1-1=" + mode):
                self.assertEqual(self.get("/api/attach?ip=%s&busid=1-1" % self.box_address), answer)
        stderr = self.service.stderr()
        self.assertIn("bramble: info: version mismatch: 273 != 1", stderr)
        self.assertIn("bramble: info: recv different busid: wrong-1-1", stderr)
        self.assertIn("bramble: info: op code error: ST_DEV_BUSY", stderr)

    def test_refusal_text_of_a_bus_id_that_is_not_utf8(self):
        # The query's escapes decode to bytes that are not UTF-8: the answer writes each such byte
        # as \ufffd, as Go's JSON encoder does, including the two bytes of a cut-off sequence.
        with self.box():
            status, _, body = self.service.request(
                "GET", "/api/attach?ip=%s&busid=%%E2%%82x%%FF" % self.box_address)
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"code":1008,"msg":"non-existent bus id: \\ufffd\\ufffdx\\ufffd"}')

    def test_unreachable_box_and_missing_attacher(self):
        self.assertEqual(self.get("/api/attach?ip=127.0.0.9&busid=1-1"),
                         {"code": 100, "msg": "发生未知错误，错误码: 2"})
        os.remove(os.path.join(self.work, "attacher"))
        self.assertEqual(self.get("/api/attach"), {"code": 404, "msg": "attacher.exe no found"})

    def test_name_that_does_not_resolve(self):
        self.assertEqual(self.get("/api/attach?ip=no-such-box.invalid&busid=1-1"),
                         {"code": 100, "msg": "发生未知错误，错误码: 2"})
        stderr = self.service.stderr()
        self.assertRegex(stderr, r"bramble: info: getaddrinfo: no-such-box\.invalid port 17979: \S")
        self.assertIn("bramble: error: failed to connect a remote host: no-such-box.invalid\n", stderr)

    def test_port_list_and_detach_without_driver(self):
        self.assertEqual(self.get("/api/port"), {"code": 500, "msg": "网络连接失败"})
        self.assertEqual(self.get("/api/detach?ip=h&busid=1-1&port=1"), {"code": 100, "msg": "发生未知错误，错误码: 2"})
        self.assertEqual(self.get("/api/detach?ip=h&busid=1-1&port=x"), {"code": 502, "msg": "发生意外错误"})

    def test_force_detach_sends_the_release_request(self):
        with self.box() as box:
            answer = self.get("/api/force_detach?ip=%s&busid=1-1" % self.box_address)
            events = box.events()
        self.assertEqual(answer, {"code": 200, "data": {"result": 0}, "msg": "success"})
        releases = [e for e in events if e["event"] == "request" and e.get("command") == "0x8006"]
        self.assertEqual([r["bytes"] for r in releases], ["0001800600000000" + "312d31".ljust(64, "0")])
        self.assertIn("bramble: info: recv detach code: -1", self.service.stderr())
        with self.box("--release", "1-1=status:1"):
            self.assertEqual(self.get("/api/force_detach?ip=%s&busid=1-1" % self.box_address),
                             {"code": 501, "msg": "软件版本与云盒支持版本不一致"})

    def test_silent_box_fails_after_the_ten_second_wait(self):
        with self.box("--import", "1-1=silent"):
            started = time.monotonic()
            answer = self.get("/api/attach?ip=%s&busid=1-1" % self.box_address)
        self.assertEqual(answer, {"code": 1003, "msg": "failed to attach: 3.000000"})
        self.assertGreaterEqual(time.monotonic() - started, 9.5)
        self.assertIn("bramble: error: select failed: 0", self.service.stderr())


class DriverHintTest(ServiceTestCase):
    """With no virtual host controller at all (no emulator, no kernel vhci-hcd on this machine),
    the service says at start how to load the kernel's; with the emulator it says nothing."""

    HINT = 'bramble: info: no virtual host controller: load the kernel\'s with "modprobe vhci-hcd" (as root)\n'

    def test_hint_at_start(self):
        work = self.new_workdir()
        cases = [
            ("default socket, nothing there", {"BRAMBLE_VHCI_SOCKET": None}, False, True),
            ("named socket, nothing there", {"BRAMBLE_VHCI_SOCKET": os.path.join(work, "none.sock")}, False, True),
            ("the emulator answers", {}, True, False),
        ]
        for name, env, with_emulator, hinted in cases:
            with self.subTest(name), VhciEmu(self.new_workdir()) as emulator:
                if with_emulator:
                    env = {"BRAMBLE_VHCI_SOCKET": emulator.socket}
                service = self.start_service(workdir=self.new_workdir(), env=env)
                # The hint is written before the port is served, and start_service waits for that.
                self.assertEqual(service.stderr().count(self.HINT), 1 if hinted else 0, service.stderr())
                service.stop()


if __name__ == "__main__":
    unittest.main()
