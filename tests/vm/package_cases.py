"""The cases that test_package.py runs inside the VM, as root, in a network namespace of their own:
the Debian package's bramble-service started as its unit says (unit_sandbox.py), and a device of
the box simulator attached to the kernel's vhci-hcd through the package's bramble.

Environment: PACKAGE_ROOT (the package's files, dpkg-deb -x), BRAMBLE_BUILD."""

import glob
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import harness  # noqa: E402
from boxsim_process import BoxSim  # noqa: E402
from kernel_driver_cases import BOX_A, device_entry, port_table, usb_attribute  # noqa: E402
from unit_sandbox import parse_unit  # noqa: E402

PACKAGE_ROOT = os.environ.get("PACKAGE_ROOT", "")
# Where debhelper puts units on Debian 12, and where later ones do.
UNITS = ("/lib/systemd/system/bramble.service", "/usr/lib/systemd/system/bramble.service")
USB_IDS = "/usr/share/hwdata/usb.ids"
# A vendor and product that usb.ids names, so that the listing shows whether the service found the
# list through its working folder.
VENDOR, PRODUCT = 0x0781, 0x5567
DEVICE = device_entry("1-1", 2, 3, VENDOR, PRODUCT, "Cruzer Blade", "CRUZER01")
START_WAIT = 60


def usb_ids_names(vendor, product):
    """(vendor name, product name) as usb.ids has them."""
    vendor_name = product_name = None
    with open(USB_IDS, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("%04x  " % vendor):
                vendor_name = line[6:].strip()
            elif vendor_name and not line.startswith("\t"):
                break
            elif vendor_name and line.startswith("\t%04x  " % product):
                product_name = line[7:].strip()
    return vendor_name, product_name


def proc_status(pid):
    with open("/proc/%d/status" % pid) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def mounts_of(pid):
    """{mount point: (options of the mount, file system type, options of the file system)} as the
    process sees its mounts."""
    mounts = {}
    with open("/proc/%d/mountinfo" % pid) as f:
        for line in f:
            fields = line.split()
            separator = fields.index("-")
            mounts[fields[4]] = (set(fields[5].split(",")), fields[separator + 1],
                                 set(fields[separator + 3].split(",")))
    return mounts


class PackagedServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        units = [PACKAGE_ROOT + path for path in UNITS if os.path.isfile(PACKAGE_ROOT + path)]
        if not units:
            raise AssertionError("no %s in the package's files at %s" % (" or ".join(UNITS), PACKAGE_ROOT))
        cls.unit = parse_unit(units[0])
        cls.work = tempfile.mkdtemp(prefix="package-")
        cls.state = os.path.join(cls.work, "state")
        cls.runtime = os.path.join(cls.work, "runtime")
        os.makedirs(cls.state, mode=0o755)
        os.makedirs(cls.runtime, mode=0o755)
        cls.output = open(os.path.join(cls.work, "service-output"), "w+")
        cls.service = subprocess.Popen(
            ["unshare", "--mount", "--uts", "--propagation", "private", sys.executable,
             os.path.join(HERE, "unit_sandbox.py"), "start", units[0], PACKAGE_ROOT, cls.state, cls.runtime],
            stdin=subprocess.DEVNULL, stdout=cls.output, stderr=subprocess.STDOUT)
        # --web: adding a box by hand asks its web API.
        cls.box = BoxSim(cls.work, BOX_A, [DEVICE], ["--web"]).__enter__()
        harness.wait_for("the service's API",
                         lambda: cls.service.poll() is not None or cls.cli("ports").returncode == 0,
                         START_WAIT, step=0.2)
        if cls.service.poll() is not None:
            raise AssertionError("the service exited with %s:\n%s" % (cls.service.returncode, cls.service_output()))

    @classmethod
    def tearDownClass(cls):
        cls.box.__exit__(None, None, None)
        if cls.service.poll() is None:
            cls.service.send_signal(signal.SIGTERM)
            try:
                cls.service.wait(timeout=15)
            except subprocess.TimeoutExpired:
                cls.service.kill()
                cls.service.wait()
        sys.stderr.write("--- the service's output:\n%s---\n" % cls.service_output())
        cls.output.close()

    @classmethod
    def cli(cls, *args):
        return subprocess.run([PACKAGE_ROOT + "/usr/bin/bramble", *args], capture_output=True, text=True, timeout=120)

    @classmethod
    def service_output(cls):
        cls.output.flush()
        cls.output.seek(0)
        return cls.output.read()

    def test_the_service_runs_under_the_units_restrictions(self):
        status = proc_status(self.service.pid)
        self.assertTrue(os.readlink("/proc/%d/exe" % self.service.pid).endswith("/usr/bin/bramble-service"))
        # Both as this process sees them, from outside the service's root.
        root = os.readlink("/proc/%d/root" % self.service.pid).rstrip("/")
        self.assertEqual(os.readlink("/proc/%d/cwd" % self.service.pid), root + self.unit["WorkingDirectory"][-1])
        self.assertEqual(status["NoNewPrivs"], "1")
        for kind in ("CapBnd", "CapPrm", "CapEff", "CapInh", "CapAmb"):
            self.assertEqual(int(status[kind], 16), 0, kind)  # CapabilityBoundingSet= keeps none
        self.assertEqual(status["Seccomp"], "2")
        self.assertGreaterEqual(int(status["Seccomp_filters"]), 8)
        self.assertEqual(status["Umask"], self.unit["UMask"][-1])
        mounts = mounts_of(self.service.pid)
        writable = {"/var/lib/bramble", "/run/bramble", "/tmp", "/var/tmp", "/dev/shm",
                    "/sys/devices/platform/vhci_hcd.0"}
        for point, (options, kind, _) in sorted(mounts.items()):
            with self.subTest(mount=point):
                if point in writable:
                    self.assertIn("rw", options)
                elif kind not in ("proc", "devtmpfs", "devpts") and point != "/dev" and not point.startswith("/dev/"):
                    self.assertIn("ro", options, "%s is writable (%s)" % (point, kind))
        self.assertEqual(mounts["/"][1], "overlay")
        for folder in ("/home", "/root"):
            self.assertEqual(mounts[folder][1], "tmpfs")
        self.assertLessEqual({"hidepid=invisible", "subset=pid"}, mounts["/proc"][2])
        with open("/proc/%d/environ" % self.service.pid, "rb") as f:
            environment = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
        for assignment in self.unit["Environment"]:
            name, _, value = assignment.partition("=")
            self.assertEqual(environment[name.encode()], value.encode())

    def test_a_device_attaches_from_the_packages_client_and_is_listed(self):
        vendor_name, product_name = usb_ids_names(VENDOR, PRODUCT)
        self.assertIsNotNone(product_name, "usb.ids names no %04x:%04x" % (VENDOR, PRODUCT))
        # The box added by hand goes into config.json in the working folder.
        added = self.cli("add-box", BOX_A)
        self.assertEqual(added.returncode, 0, added.stdout + added.stderr)
        with open(os.path.join(self.state, "config.json")) as f:
            self.assertEqual(json.load(f)["manualBox"], [BOX_A])
        listed = self.cli("--json", "devices", BOX_A)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        [device] = json.loads(listed.stdout)
        # usb.ids reached through the link that the package's tmpfiles entry puts in the working folder.
        self.assertEqual((device["busid"], device["vendor"], device["product"]), ("1-1", vendor_name, product_name))
        self.assertEqual(os.readlink(os.path.join(self.state, "usb.ids")), USB_IDS)

        done = self.cli("attach", BOX_A, "1-1")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr + self.service_output())
        [port] = [int(word) for word in done.stdout.split() if word.isdigit()]
        self.assertEqual(done.stdout.strip(), "attached 1-1 of %s on port %d" % (BOX_A, port))
        _, state, local_busid = port_table()[port]
        self.assertEqual(state, 6)
        harness.wait_for("the kernel's device",
                         lambda: os.path.exists("/sys/bus/usb/devices/%s/idVendor" % local_busid), 30)
        self.assertEqual(usb_attribute(local_busid, "idProduct"), "%04x" % PRODUCT)

        listed = self.cli("--json", "ports")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        [record] = json.loads(listed.stdout)
        self.assertEqual((record["host"], record["busid"], int(record["port"])), (BOX_A, "1-1", port))
        table = self.cli("ports")
        self.assertEqual(table.returncode, 0, table.stderr)
        row = r"(?m)^%d\s+%s\s+1-1\s+%04x:%04x" % (port, BOX_A.replace(".", r"\."), VENDOR, PRODUCT)
        self.assertRegex(table.stdout, row)
        # The port record sits in the runtime folder, the log in the working folder.
        with open(os.path.join(self.runtime, "ports")) as f:
            self.assertIn("1-1", f.read())
        self.assertTrue(os.path.getsize(os.path.join(self.state, "logger.log")) > 0)

        gone = self.cli("detach", BOX_A, "1-1")
        self.assertEqual(gone.returncode, 0, gone.stdout + gone.stderr)
        harness.wait_for("the port free", lambda: port_table()[port][1] == 4, 15)
        self.assertEqual(self.service.poll(), None, self.service_output())

    def test_the_modules_the_package_loads_at_boot_are_the_kernels(self):
        # The driver, and the socket diagnostics by which the service tells callers apart.
        [listing] = glob.glob(PACKAGE_ROOT + "/usr/lib/modules-load.d/*.conf")
        with open(listing) as f:
            names = [line.strip() for line in f if line.strip() and not line.startswith(("#", ";"))]
        self.assertEqual([name.replace("-", "_") for name in names], ["vhci_hcd", "inet_diag", "tcp_diag"])
        with open("/proc/modules") as f:
            loaded = [line.split()[0] for line in f]
        for name in ("vhci_hcd", "inet_diag", "tcp_diag"):
            self.assertIn(name, loaded)


if __name__ == "__main__":
    unittest.main()
