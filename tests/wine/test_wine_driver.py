"""The Windows build's attach path under Wine against the test driver (tests/wine/driver), which
a scratch prefix of this test's own loads like a real driver: the driver's answers first, then
attach, port list and detach, and a descriptor through attacher.exe to the box simulator and back."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "e2e"))
import harness  # noqa: E402
from boxsim_process import BoxSim  # noqa: E402

WINE_START_TIMEOUT = 120.0
BOX = "127.0.0.2"
SUCCESS = {"code": 200, "data": {"result": 0}, "msg": "success"}
DRIVER_SOURCES = os.path.join(harness.REPO, "tests", "wine", "driver")


class WineDriverTest(harness.ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        cls.build_dir = os.environ.get("BRAMBLE_BUILD") or os.path.join(harness.REPO, "build-win")
        cls.root = tempfile.mkdtemp(prefix="bramble-wine-driver-", dir=os.environ.get("BRAMBLE_SCRATCH"))
        cls.drivers = os.path.join(cls.root, "driver")
        # Always a prefix of this test's own: the driver must never reach any other prefix.
        cls.prefix = os.path.join(cls.root, "wineprefix")
        cls.env = dict(os.environ, WINEPREFIX=cls.prefix, WINEDEBUG=os.environ.get("WINEDEBUG", "-all"))
        subprocess.run(["make", "-s", "-C", DRIVER_SOURCES, "OUT=" + cls.drivers], check=True, timeout=300)
        subprocess.run([os.path.join(harness.REPO, "scripts", "wine-driver-prefix"), cls.prefix, cls.drivers],
                       env=cls.env, check=True, timeout=300, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=cls.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)
        shutil.rmtree(cls.root, ignore_errors=True)

    def probe(self, *args, timeout=120):
        return subprocess.run(["wine", os.path.join(self.drivers, "probe_driver.exe")] + list(args), env=self.env,
                              cwd=self.drivers, capture_output=True, text=True, timeout=timeout)

    def get(self, service, path):
        status, _, body = service.request("GET", path, timeout=60)
        self.assertEqual(status, 200, body)
        return json.loads(body.decode("utf-8"))

    def start(self):
        work = self.new_workdir()
        shutil.copy(os.path.join(self.build_dir, "attacher.exe"), work)
        service = harness.Service(work, binary=os.path.join(self.build_dir, "bramble-service.exe"),
                                  command_prefix=["wine"], env={"WINEPREFIX": self.prefix,
                                                                "WINEDEBUG": self.env["WINEDEBUG"]})
        self.addCleanup(service.stop)
        service.start()
        service.wait_ready(timeout=WINE_START_TIMEOUT)
        return work, service

    def test_a_driver_answers_as_the_service_expects(self):
        result = self.probe()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("ALL PASSED", result.stdout)

    def attach(self, service):
        self.assertEqual(self.get(service, "/api/attach?ip=%s&busid=1-1" % BOX), SUCCESS)
        ports = self.get(service, "/api/port")
        self.assertEqual((ports["code"], ports["result"]), (200, 0), ports)
        [port] = ports["data"]
        self.assertEqual((port["host"], port["busid"], port["vid"], port["pid"], port["status"]),
                         (BOX, "1-1", "0781", "5567", 6))
        return port

    def detach(self, service, box, port):
        self.assertEqual(self.get(service, "/api/detach?ip=%s&busid=1-1&port=%s" % (BOX, port["port"])), SUCCESS)
        self.assertEqual(self.get(service, "/api/port")["data"], None)
        releases = [e for e in box.events() if e["event"] == "request" and e.get("command") == "0x8006"]
        self.assertEqual(len(releases), 1)

    def test_b_attach_port_and_detach(self):
        work, service = self.start()
        with BoxSim(work, BOX, None, []) as box:
            port = self.attach(service)
            self.detach(service, box, port)

    def test_c_descriptor_travels_through_the_attacher_to_the_box(self):
        work, service = self.start()
        with BoxSim(work, BOX, None, []) as box:
            port = self.attach(service)
            try:
                reply = self.probe("get-descriptor", str(int(port["port"])), "1", "18", timeout=30)
                self.assertEqual(reply.returncode, 0, reply.stderr)
                descriptor = bytes.fromhex(reply.stdout.strip())[-18:]
                self.assertEqual(descriptor[:2], b"\x12\x01")
                self.assertEqual(descriptor[8:12], bytes.fromhex("81076755"))
            finally:
                self.get(service, "/api/detach?ip=%s&busid=1-1&port=%s" % (BOX, port["port"]))

if __name__ == "__main__":
    unittest.main()
