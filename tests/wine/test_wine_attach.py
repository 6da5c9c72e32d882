"""The Windows build's device endpoints under Wine, against the box simulator, with no driver:
the attach runs the import and descriptor exchange and then finds no control device."""

import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "e2e"))
import harness  # noqa: E402
from boxsim_process import BoxSim  # noqa: E402

WINE_START_TIMEOUT = 120.0
BOX = "127.0.0.2"


class WineAttachTest(harness.ServiceTestCase):
    def setUp(self):
        super().setUp()
        build_dir = os.environ.get("BRAMBLE_BUILD") or os.path.join(harness.REPO, "build-win")
        self.work = self.new_workdir()
        shutil.copy(os.path.join(build_dir, "attacher.exe"), self.work)
        env = self.wine_env()
        self.service = harness.Service(self.work, binary=os.path.join(build_dir, "bramble-service.exe"),
                                       command_prefix=["wine"], env=env)
        self.addCleanup(self.service.stop)
        self.service.start()
        self.service.wait_ready(timeout=WINE_START_TIMEOUT)

    def get(self, path):
        status, _, body = self.service.request("GET", path, timeout=60)
        self.assertEqual(status, 200, body)
        return json.loads(body.decode("utf-8"))

    def test_attach_port_and_detach_without_a_driver(self):
        with BoxSim(self.work, BOX, None, []) as box:
            answer = self.get("/api/attach?ip=%s&busid=1-1" % BOX)
            events = box.events()
        self.assertEqual(answer, {"code": 1009, "msg": "vhci driver is not loaded"})
        imports = [e for e in events if e["event"] == "request" and e.get("command") == "0x8003"]
        self.assertEqual([i["bytes"] for i in imports], ["0001800300000000" + "312d31".ljust(64, "0")])
        submits = [e for e in events if e["event"] == "submit"]
        self.assertEqual([s["seqnum"] for s in submits], ["ffffff07", "00000008", "01000008", "02000008"])
        whole = box.declared_configuration_length("1-1")
        for submit, (kind, length) in zip(submits, [(2, 9), (1, 18), (2, 9), (2, whole)]):
            expected = ("00000001" + submit["seqnum"] + "%08x" % submit["devid"] + "00000001" + "0" * 16 +
                        "%08x" % length + "0" * 24 + "800600%02x0000%02x%02x" % (kind, length & 255, length >> 8))
            self.assertEqual(submit["header"], expected)
        self.assertEqual(self.get("/api/port"), {"code": 500, "msg": "网络连接失败"})
        self.assertEqual(self.get("/api/detach?ip=%s&busid=1-1&port=1" % BOX),
                         {"code": 100, "msg": "发生未知错误，错误码: 2"})


if __name__ == "__main__":
    unittest.main()
