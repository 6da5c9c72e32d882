"""The fixture shared by the tests that run the Windows build against the test driver
(tests/wine/driver) under Wine: a scratch prefix of the test class's own where the driver is
installed, the service started beside attacher.exe, attach and detach of the box simulator's 1-1,
and the test helpers of build-win/wine-driver."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "e2e"))
import harness  # noqa: E402

WINE_START_TIMEOUT = 120.0
BOX = "127.0.0.2"
SUCCESS = {"code": 200, "data": {"result": 0}, "msg": "success"}


class WineDriverCase(harness.ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        cls.build_dir = os.environ.get("BRAMBLE_BUILD") or os.path.join(harness.REPO, "build-win")
        cls.drivers = os.path.join(cls.build_dir, "wine-driver")
        cls.root = tempfile.mkdtemp(prefix="bramble-wine-driver-", dir=os.environ.get("BRAMBLE_SCRATCH"))
        # Always a prefix of this test's own: the driver must never reach any other prefix.
        cls.prefix = os.path.join(cls.root, "wineprefix")
        cls.env = dict(os.environ, WINEPREFIX=cls.prefix, WINEDEBUG=os.environ.get("WINEDEBUG", "-all"))
        subprocess.run([os.path.join(harness.REPO, "scripts", "wine-driver-prefix"), cls.prefix, cls.drivers],
                       env=cls.env, check=True, timeout=300, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=cls.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        super().setUp()
        # The driver's port table lives as long as the prefix: every test starts with it empty.
        self.assertEqual(self.helper("probe_driver.exe", "unplug-all").returncode, 0)

    def helper(self, name, *args, cwd=None, timeout=120):
        return subprocess.run(["wine", os.path.join(self.drivers, name)] + list(args), env=self.env,
                              cwd=cwd or self.drivers, capture_output=True, text=True, timeout=timeout)

    def plugged_ports(self):
        result = self.helper("probe_driver.exe", "ports")
        self.assertEqual(result.returncode, 0, result.stderr)
        return [line.split() for line in result.stdout.splitlines()]

    def get(self, service, path):
        status, _, body = service.request("GET", path, timeout=60)
        self.assertEqual(status, 200, body)
        return json.loads(body.decode("utf-8"))

    def start(self, work=None, port=None, args=()):
        """The service in work (a new folder with attacher.exe when not given), on port when given,
        with further options args."""
        if work is None:
            work = self.new_workdir()
            shutil.copy(os.path.join(self.build_dir, "attacher.exe"), work)
        service = harness.Service(work, args=(["-p", str(port)] if port else []) + list(args),
                                  binary=os.path.join(self.build_dir, "bramble-service.exe"),
                                  command_prefix=["wine"], env={"WINEPREFIX": self.prefix,
                                                                "WINEDEBUG": self.env["WINEDEBUG"]})
        if port:
            service.port = port
        self.addCleanup(service.stop)
        service.start()
        service.wait_ready(timeout=WINE_START_TIMEOUT)
        return work, service

    def attach(self, service):
        self.assertEqual(self.get(service, "/api/attach?ip=%s&busid=1-1" % BOX), SUCCESS)
        ports = self.get(service, "/api/port")
        self.assertEqual((ports["code"], ports["result"]), (200, 0), ports)
        [port] = ports["data"]
        self.assertEqual((port["host"], port["busid"], port["vid"], port["pid"], port["status"]),
                         (BOX, "1-1", "0781", "5567", 6))
        return port

    def detach(self, service, port):
        self.assertEqual(self.get(service, "/api/detach?ip=%s&busid=1-1&port=%s" % (BOX, port["port"])), SUCCESS)
        self.assertEqual(self.get(service, "/api/port")["data"], None)

    def handle_count(self, name="bramble-service.exe"):
        """The handles of the one running process of that image name."""
        result = self.helper("handle_count.exe", name)
        self.assertEqual(result.returncode, 0, result.stderr)
        return int(result.stdout)

    def attachers_running(self):
        result = self.helper("handle_count.exe", "--running", "attacher.exe")
        self.assertEqual(result.returncode, 0, result.stderr)
        return int(result.stdout)
