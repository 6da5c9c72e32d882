"""Attaching and detaching for real on Linux: the service, the driver emulator, the attacher and
the box simulator, inside the test's network namespace."""

import json
import os
import shutil
import threading
import time
import unittest

from boxsim_process import BoxSim
from harness import BUILD_DIR, ServiceTestCase
from vhci_process import VhciEmu

ATTACHER = os.path.join(BUILD_DIR, "attacher")
SUCCESS = {"code": 200, "data": {"result": 0}, "msg": "success"}


class AttachWithDriverTest(ServiceTestCase):
    box = "127.0.0.3"

    def setUp(self):
        super().setUp()
        self.work = self.new_workdir()
        shutil.copy(ATTACHER, os.path.join(self.work, "attacher"))

    def start(self, emulator, config=None):
        if config is not None:
            with open(os.path.join(self.work, "config.json"), "w") as f:
                json.dump(config, f)
        return self.start_service(workdir=self.work, env={"BRAMBLE_VHCI_SOCKET": emulator.socket})

    def get(self, service, path):
        status, _, body = service.request("GET", path, timeout=60)
        self.assertEqual(status, 200, body)
        return json.loads(body.decode("utf-8"))

    def test_attach_list_transfer_and_detach(self):
        with VhciEmu(self.work) as emulator, BoxSim(self.work, self.box, None, []) as box:
            service = self.start(emulator)
            self.assertEqual(self.get(service, "/api/attach?ip=%s&busid=1-1" % self.box), SUCCESS)
            ports = self.get(service, "/api/port")
            self.assertEqual(ports["code"], 200)
            self.assertEqual(ports["result"], 0)
            [port] = ports["data"]
            self.assertEqual((port["host"], port["busid"], port["vid"], port["pid"], port["status"]),
                             (self.box, "1-1", "0781", "5567", 6))
            self.assertEqual(service.stdout().strip().splitlines()[-1], str(int(port["port"])))

            # A GET_DESCRIPTOR submitted on the port travels through the attacher to the box.
            reply = emulator.client("get-descriptor", str(int(port["port"])), "1", "18")
            self.assertEqual(reply.returncode, 0, reply.stderr)
            descriptor = bytes.fromhex(reply.stdout.strip())[-18:]
            self.assertEqual(descriptor[:2], b"\x12\x01")
            self.assertEqual(descriptor[8:12], bytes.fromhex("81076755"))  # 0781, 5567 little-endian

            self.assertEqual(self.get(service, "/api/detach?ip=%s&busid=1-1&port=%s" % (self.box, port["port"])),
                             SUCCESS)
            self.assertEqual(self.get(service, "/api/port")["data"], None)
            events = box.events()
        releases = [e for e in events if e["event"] == "request" and e.get("command") == "0x8006"]
        self.assertEqual(len(releases), 1)

    def test_failed_launch_leaves_the_port_plugged(self):
        # An attacher that passes the presence check but cannot be started.
        path = os.path.join(self.work, "attacher")
        with open(path, "w") as f:
            f.write("#!/nonexistent/interpreter\n")
        os.chmod(path, 0o755)
        with VhciEmu(self.work) as emulator, BoxSim(self.work, self.box, None, []):
            service = self.start(emulator)
            self.assertEqual(self.get(service, "/api/attach?ip=%s&busid=1-1" % self.box),
                             {"code": 501, "msg": "软件版本与云盒支持版本不一致"})
            [port] = self.get(service, "/api/port")["data"]
            self.assertEqual(port["busid"], "1-1")
        stderr = service.stderr()
        self.assertIn("bramble: info: failed to create process: 0x2\n", stderr)
        self.assertIn("bramble: error: attacher.exe not found\n", stderr)

    def test_detach_every_port_and_a_port_without_device(self):
        with VhciEmu(self.work) as emulator, BoxSim(self.work, self.box, None, []) as box:
            service = self.start(emulator)
            self.assertEqual(self.get(service, "/api/detach?ip=%s&busid=1-1&port=5" % self.box),
                             {"code": 500, "msg": "网络连接失败"})
            self.assertEqual(self.get(service, "/api/detach?ip=%s&busid=1-1&port=100" % self.box),
                             {"code": 500, "msg": "网络连接失败"})
            self.assertEqual(self.get(service, "/api/attach?ip=%s&busid=1-1" % self.box), SUCCESS)
            self.assertEqual(self.get(service, "/api/detach?ip=%s&busid=1-1&port=*" % self.box), SUCCESS)
            self.assertEqual(self.get(service, "/api/port")["data"], None)
            events = box.events()
        self.assertEqual([e for e in events if e.get("command") == "0x8006"], [])  # "*" releases nothing
        stderr = service.stderr()
        self.assertIn("bramble: info: unplug error: 0x2\n", stderr)
        self.assertIn("bramble: error: non-existent port: 5\n", stderr)
        self.assertIn("bramble: info: unplug error: 0x57\n", stderr)  # 87: a port the driver has not
        self.assertIn("bramble: error: invalid port: 100\n", stderr)
        self.assertIn("all ports are detached\n", service.stdout())

    def test_every_port_full(self):
        with VhciEmu(self.work, ports=1) as emulator, BoxSim(self.work, self.box, None, []):
            service = self.start(emulator)
            self.assertEqual(self.get(service, "/api/attach?ip=%s&busid=1-1" % self.box), SUCCESS)
            self.assertEqual(self.get(service, "/api/attach?ip=%s&busid=1-2" % self.box),
                             {"code": 1010, "msg": "no available port"})

    def test_busy_device_key_while_an_attach_holds_it(self):
        with VhciEmu(self.work) as emulator, BoxSim(self.work, self.box, None, ["--reply-delay", "0.4"]) as box:
            service = self.start(emulator)
            answers = {}

            def attach(busid):
                answers[busid] = self.get(service, "/api/attach?ip=%s&busid=%s" % (self.box, busid))

            first = threading.Thread(target=attach, args=("1-1",))
            other = threading.Thread(target=attach, args=("1-2",))
            first.start()
            # The service holds the device's key from before it connects until the box's delayed
            # replies are in; its import request reaching the box says it holds it now.
            box.wait_event(lambda e: e.get("event") == "request" and e.get("busid") == "1-1")
            other.start()
            self.assertEqual(self.get(service, "/api/attach?ip=%s&busid=1-1" % self.box),
                             {"code": 20000, "msg": "正在自动连接中，请稍后再试"})
            busy = {"code": 403, "msg": "正在处理中，请稍后再试"}
            self.assertEqual(self.get(service, "/api/detach?ip=%s&busid=1-1&port=0" % self.box), busy)
            self.assertEqual(self.get(service, "/api/force_detach?ip=%s&busid=1-1" % self.box), busy)
            first.join()
            other.join()
        self.assertEqual(answers, {"1-1": SUCCESS, "1-2": SUCCESS})

    def test_auto_connect_at_start(self):
        with VhciEmu(self.work) as emulator, BoxSim(self.work, self.box, None, []):
            first = self.start(emulator)
            self.assertEqual(self.get(first, "/api/attach?ip=%s&busid=1-1" % self.box), SUCCESS)
            first.stop()
            entries = ["%s:1-1" % self.box, "127.0.0.9:1-1", "%s:1-2" % self.box, "%s" % self.box]
            second = self.start(emulator, config={"autoConnectList": entries})
            lines = second.wait_log_lines(4, timeout=30)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and "auto connect success" not in second.log_text():
                time.sleep(0.1)
            log = second.log_text()
        self.assertIn("\tinfo\tauto connect fail, had connected, IP:%s busid: 1-1\n" % self.box, log)
        self.assertIn("\tinfo\tauto connect fail IP:127.0.0.9 errCode: 2, rhportCode: 0\n", log)
        self.assertIn("\tinfo\tauto connect success, IP:%s\n" % self.box, log)
        self.assertTrue(lines)

    def test_no_descriptor_is_left_open_after_many_cycles(self):
        with VhciEmu(self.work) as emulator, BoxSim(self.work, self.box, None, []):
            service = self.start(emulator)
            fds = "/proc/%d/fd" % service.process.pid

            def cycle():
                self.assertEqual(self.get(service, "/api/attach?ip=%s&busid=1-1" % self.box), SUCCESS)
                [port] = self.get(service, "/api/port")["data"]
                self.assertEqual(self.get(service, "/api/detach?ip=%s&busid=1-1&port=%s" % (self.box, port["port"])),
                                 SUCCESS)

            cycle()
            before = len(os.listdir(fds))
            for _ in range(500):
                cycle()
            # A leak of one descriptor a cycle would show as hundreds; a few may belong to HTTP
            # connections that are just closing.
            self.assertLessEqual(len(os.listdir(fds)), before + 5)


if __name__ == "__main__":
    unittest.main()
