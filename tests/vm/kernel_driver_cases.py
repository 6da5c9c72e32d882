"""The cases that test_kernel_driver.py runs inside the VM, as root, in a network namespace of their
own: the service, the box simulator and the command-line client, all built on the host, attach the
simulator's devices to the kernel's own vhci-hcd, and the kernel enumerates them and mounts the
simulated USB disk. Local users made for the purpose (local_accounts.py) show who may attach: a
member of the service's group may, anyone else is refused before anything reaches the box or the
kernel.

Environment: VM_SCRATCH (the scratch share, which holds disk.img), HELLO_SHA256 (of HELLO.TXT in the
image as the host made it), BRAMBLE_BUILD."""

import ctypes
import errno
import fcntl
import glob
import hashlib
import json
import os
import re
import signal
import stat
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tools", "frontend-double"))

import api_description  # noqa: E402
import harness  # noqa: E402
import local_accounts  # noqa: E402
from boxsim_process import BoxSim  # noqa: E402
from frontend import FrontEnd  # noqa: E402

CONTROLLER = "/sys/devices/platform/vhci_hcd.0"
SCRATCH = os.environ.get("VM_SCRATCH", "")
DISK_IMAGE = os.path.join(SCRATCH, "disk.img")
CLI = os.path.join(harness.BUILD_DIR, "bramble")
BOX_A = "127.0.0.2"
BOX_B = "127.0.0.3"
KERNEL_PROBLEMS = ("Oops", "BUG:", "WARNING:", "general protection")
WRITTEN_NAME = "FROMVM.TXT"
WRITTEN_TEXT = b"written inside the VM through the kernel's vhci-hcd\n" * 100
# The root hub speed of each kind of port, and the speed the kernel gives each device speed.
HUB_SPEED = {False: "480", True: "5000"}
SYSFS_SPEED = {1: "1.5", 2: "12", 3: "480", 5: "5000", 6: "5000"}
ENUMERATION_WAIT = 30


def device_entry(busid, devnum, speed, vendor, product, name, serial, **more):
    """A device-file entry of a vendor-specific device that a real host takes without complaint."""
    entry = {
        "path": "/sys/devices/platform/box/usb1/" + busid, "busId": busid, "busnum": 1, "devnum": devnum,
        "speed": speed, "idVendor": "0x%04x" % vendor, "idProduct": "0x%04x" % product, "bcdDevice": "0x0123",
        "bcdUSB": "0x0300" if speed >= 5 else "0x0200", "bDeviceClass": 0, "bDeviceSubclass": 0,
        "bDeviceProtocol": 0, "bConfigurationValue": 1, "bNumConfigurations": 1, "bNumInterfaces": 1,
        "status": 1, "serial": serial, "product": name, "clientHost": "", "conformant": True,
        "interfaces": [{"bInterfaceClass": 255, "bInterfaceSubclass": 0, "bInterfaceProtocol": 0, "padding": 0}],
    }
    entry.update(more)
    return entry


def disk_entry(busid, devnum):
    entry = device_entry(busid, devnum, 3, 0x0781, 0x5567, "Simulated Disk", "DISK0001", disk={"image": DISK_IMAGE})
    entry["interfaces"] = [{"bInterfaceClass": 8, "bInterfaceSubclass": 6, "bInterfaceProtocol": "0x50", "padding": 0}]
    return entry


# Eight devices of two boxes, every speed a box reports: low, full and high on high-speed ports,
# super and super plus on SuperSpeed ones.
BOX_A_DEVICES = [
    device_entry("1-1", 2, 1, 0x1d50, 0x6001, "Low Speed Gadget", "LOW0001"),
    device_entry("1-2", 3, 2, 0x1d50, 0x6002, "Full Speed Gadget", "FULL0002"),
    device_entry("1-3", 4, 3, 0x1d50, 0x6003, "High Speed Gadget", "HIGH0003"),
    device_entry("1-4", 5, 5, 0x1d50, 0x6004, "Super Speed Gadget", "SUPER0004"),
]
BOX_B_DEVICES = [
    device_entry("2-1", 2, 3, 0x1209, 0x7001, "Second Box High", "B0001"),
    device_entry("2-2", 3, 2, 0x1209, 0x7002, "Second Box Full", "B0002"),
    device_entry("2-3", 4, 5, 0x1209, 0x7003, "Second Box Super", "B0003"),
    device_entry("2-4", 5, 6, 0x1209, 0x7004, "Second Box Super Plus", "B0004", bcdUSB="0x0310"),
]


# The kernel's side ------------------------------------------------------------------------------

def port_table():
    """Every port of every controller: {port: (super, state, local_busid)}."""
    ports = {}
    for path in sorted(glob.glob(CONTROLLER + "/status*")):
        with open(path) as f:
            for line in f:
                words = line.split()
                if len(words) == 7 and words[0] in ("hs", "ss"):
                    ports[int(words[1])] = (words[0] == "ss", int(words[2]), words[6])
    return ports


def used_ports():
    return {port: row for port, row in port_table().items() if row[1] != 4}


def detach_everything():
    for port in used_ports():
        try:
            with open(CONTROLLER + "/detach", "w") as f:
                f.write(str(port))
        except OSError:
            pass
    harness.wait_for("every port free", lambda: not used_ports(), 15)


def usb_attribute(local_busid, name):
    with open("/sys/bus/usb/devices/%s/%s" % (local_busid, name)) as f:
        return f.read().strip()


def kernel_log():
    return subprocess.run(["dmesg"], capture_output=True, text=True).stdout.splitlines()


def block_device(local_busid):
    """The disk's block device (/dev/sdX) once the kernel has made it, else None."""
    found = glob.glob("/sys/bus/usb/devices/%s:1.0/host*/target*/*:*/block/*" % local_busid)
    return "/dev/" + os.path.basename(found[0]) if found and os.path.exists("/dev/" + os.path.basename(found[0])) else None


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class UsbControl(ctypes.Structure):
    """struct usbdevfs_ctrltransfer."""
    _fields_ = [("bRequestType", ctypes.c_uint8), ("bRequest", ctypes.c_uint8), ("wValue", ctypes.c_uint16),
                ("wIndex", ctypes.c_uint16), ("wLength", ctypes.c_uint16), ("timeout", ctypes.c_uint32),
                ("data", ctypes.c_void_p)]


USBDEVFS_CONTROL = 0xC0000000 | (ctypes.sizeof(UsbControl) << 16) | (ord("U") << 8) | 0


def control_in(node, request_type, request, value, index, length, timeout_ms):
    """A control transfer from the device through usbfs: its data, or OSError (ETIMEDOUT …)."""
    buffer = ctypes.create_string_buffer(length)
    transfer = UsbControl(request_type, request, value, index, length, timeout_ms, ctypes.cast(buffer, ctypes.c_void_p))
    fd = os.open(node, os.O_RDWR)
    try:
        got = fcntl.ioctl(fd, USBDEVFS_CONTROL, transfer)
    finally:
        os.close(fd)
    return buffer.raw[:got]


# The cases ----------------------------------------------------------------------------------------

class KernelDriverCase(harness.ServiceTestCase):
    def setUp(self):
        super().setUp()
        detach_everything()
        started = time.monotonic()
        self.addCleanup(lambda: sys.stderr.write("[%.1f s] " % (time.monotonic() - started)))
        self.log_mark = len(kernel_log())
        self.runtime = self.new_workdir(name="runtime")
        self.addCleanup(self.check_kernel_log)
        self.addCleanup(detach_everything)

    def check_kernel_log(self):
        problems = [line for line in kernel_log()[self.log_mark:] if any(word in line for word in KERNEL_PROBLEMS)]
        self.assertEqual(problems, [], "the kernel complained during %s" % self.id())

    def start(self, args=(), workdir=None, env=None, **kwargs):
        env = dict(env or {}, BRAMBLE_VHCI_SOCKET=None, BRAMBLE_RUNTIME_DIR=self.runtime)
        return self.start_service(args=args, env=env, workdir=workdir, **kwargs)

    def api(self, service, path, timeout=60):
        status, _, body = service.request("GET", path, timeout=timeout)
        self.assertEqual(status, 200, body)
        return json.loads(body.decode("utf-8"))

    def attach(self, service, box, busid):
        answer = self.api(service, "/api/attach?ip=%s&busid=%s" % (box, busid))
        self.assertEqual(answer, {"code": 200, "data": {"result": 0}, "msg": "success"}, (box, busid))

    def listed(self, service):
        """GET /api/port as {(host, busid): port}."""
        answer = self.api(service, "/api/port")
        self.assertEqual(answer["code"], 200, answer)
        return {(p["host"], p["busid"]): int(p["port"]) for p in answer["data"] or []}

    def detach(self, service, box, busid, port):
        answer = self.api(service, "/api/detach?ip=%s&busid=%s&port=%d" % (box, busid, port))
        self.assertEqual(answer, {"code": 200, "data": {"result": 0}, "msg": "success"})

    def cli(self, service, *args):
        return subprocess.run([CLI, "--port", str(service.port), *args], capture_output=True, text=True, timeout=120)

    def wait_block_device(self, local_busid):
        return harness.wait_for("the disk's block device", lambda: block_device(local_busid), ENUMERATION_WAIT)

    def attach_disk(self, service, busid="1-1"):
        """Attaches the box's disk; its port and its block device once the kernel has made it."""
        self.attach(service, BOX_A, busid)
        port = self.listed(service)[(BOX_A, busid)]
        return port, self.wait_block_device(port_table()[port][2])

    def mount(self, node):
        folder = self.new_workdir(name="mnt-%d" % time.monotonic_ns())
        subprocess.run(["mount", "-t", "vfat", node, folder], check=True)
        return folder

    def unmount(self, folder):
        subprocess.run(["umount", folder], check=True)


class EnumerationTest(KernelDriverCase):
    def test_eight_devices_of_two_boxes_at_every_speed(self):
        service = self.start()
        devices = [(BOX_A, d) for d in BOX_A_DEVICES] + [(BOX_B, d) for d in BOX_B_DEVICES]
        with BoxSim(self.work(), BOX_A, BOX_A_DEVICES), BoxSim(self.work(), BOX_B, BOX_B_DEVICES):
            # One through the command-line client, which prints the port it got; the others all at
            # once, so that attaches race for the same free port and the losers take the next.
            done = self.cli(service, "attach", BOX_A, "1-4")
            self.assertEqual(done.returncode, 0, done.stderr)
            answers = {}
            threads = [threading.Thread(target=lambda b=box, d=device: answers.__setitem__(
                (b, d["busId"]), self.api(service, "/api/attach?ip=%s&busid=%s" % (b, d["busId"]))))
                for box, device in devices if device["busId"] != "1-4"]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(set(json.dumps(a) for a in answers.values()),
                             {'{"code": 200, "data": {"result": 0}, "msg": "success"}'}, answers)
            listed = self.listed(service)
            sys.stderr.write("(ports lost to another attach: %d) " % service.stderr().count("Device or resource busy"))
            self.assertEqual(done.stdout.strip(), "attached 1-4 of %s on port %d" % (BOX_A, listed[(BOX_A, "1-4")]))
            self.assertEqual(sorted(listed), sorted((box, d["busId"]) for box, d in devices))
            table = port_table()
            for box, device in devices:
                with self.subTest(box=box, busid=device["busId"]):
                    super_port, state, local_busid = table[listed[(box, device["busId"])]]
                    self.assertEqual(state, 6)
                    self.assertEqual(super_port, device["speed"] >= 5)
                    self.assertEqual(usb_attribute(local_busid, "idVendor"), device["idVendor"][2:])
                    self.assertEqual(usb_attribute(local_busid, "idProduct"), device["idProduct"][2:])
                    self.assertEqual(usb_attribute(local_busid, "bcdDevice"), "0123")
                    self.assertEqual(usb_attribute(local_busid, "product"), device["product"])
                    self.assertEqual(usb_attribute(local_busid, "serial"), device["serial"])
                    self.assertEqual(usb_attribute(local_busid, "speed"), SYSFS_SPEED[device["speed"]])
                    root_hub = "usb" + local_busid.split("-")[0]
                    self.assertEqual(usb_attribute(root_hub, "speed"), HUB_SPEED[super_port])
            for (box, busid), port in listed.items():
                self.detach(service, box, busid, port)
            self.assertEqual(used_ports(), {})
            self.assertEqual(self.listed(service), {})

    def work(self):
        return self.new_workdir(name="box-%d" % time.monotonic_ns())


class DiskTest(KernelDriverCase):
    def test_read_write_detach_attach_read_back(self):
        service = self.start()
        with BoxSim(self.new_workdir(name="box"), BOX_A, [disk_entry("1-1", 2)]):
            port, node = self.attach_disk(service)
            folder = self.mount(node)
            self.assertEqual(sha256_of(os.path.join(folder, "HELLO.TXT")), os.environ["HELLO_SHA256"])
            with open(os.path.join(folder, WRITTEN_NAME), "wb") as f:
                f.write(WRITTEN_TEXT)
            subprocess.run(["sync"], check=True)
            self.unmount(folder)
            self.detach(service, BOX_A, "1-1", port)
            # At once: the detach waited for the kernel to free the port and the box to let go.
            port, node = self.attach_disk(service)
            folder = self.mount(node)
            with open(os.path.join(folder, WRITTEN_NAME), "rb") as f:
                self.assertEqual(f.read(), WRITTEN_TEXT)
            self.unmount(folder)
            self.detach(service, BOX_A, "1-1", port)

    def test_detach_while_the_disk_is_read(self):
        service = self.start()
        with BoxSim(self.new_workdir(name="box"), BOX_A, [disk_entry("1-1", 2)]):
            port, node = self.attach_disk(service)
            folder = self.mount(node)
            reader = subprocess.Popen(["sh", "-c", "while dd if=%s of=/dev/null bs=64k iflag=direct 2>/dev/null; do :; done"
                                       % node], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                time.sleep(1)  # let reads be under way
                self.detach(service, BOX_A, "1-1", port)
                self.assertNotIn(port, used_ports())
                reader.wait(timeout=30)  # the reads fail once the disk is gone
            finally:
                reader.kill()
                reader.wait()
                subprocess.run(["umount", "-l", folder])


class RestartTest(KernelDriverCase):
    def test_killed_service_lists_its_ports_again_and_detaches_them(self):
        workdir = self.new_workdir(name="service")
        service = self.start(workdir=workdir)
        with BoxSim(self.new_workdir(name="box"), BOX_A, BOX_A_DEVICES):
            self.attach(service, BOX_A, "1-3")
            self.attach(service, BOX_A, "1-4")
            before = self.listed(service)
            os.kill(service.process.pid, signal.SIGKILL)
            service.process.wait()
            self.assertEqual(len(used_ports()), 2)  # the kernel keeps the devices
            service = self.start(workdir=workdir)
            self.assertEqual(self.listed(service), before)
            self.detach(service, BOX_A, "1-3", before[(BOX_A, "1-3")])
            done = self.cli(service, "detach", BOX_A, "1-4")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(used_ports(), {})
            self.assertEqual(self.listed(service), {})
            # A port the kernel has freed already is detached as asked.
            self.detach(service, BOX_A, "1-3", before[(BOX_A, "1-3")])


class LossTest(KernelDriverCase):
    def test_box_killed_frees_the_port_tells_the_front_end_and_reconnect_brings_the_disk_back(self):
        workdir = self.new_workdir(name="service")
        with FrontEnd(os.path.join(workdir, harness.PIPE_NAME)) as front:
            service = self.start(args=["-reconnect"], workdir=workdir)
            box_dir = self.new_workdir(name="box")
            box = BoxSim(box_dir, BOX_A, [disk_entry("1-1", 2)]).__enter__()
            try:
                port, _ = self.attach_disk(service)
                front.wait_connections(1)
                killed = time.monotonic()
                box.process.kill()
                harness.wait_for("the kernel to free the port", lambda: port not in used_ports(), 10)
                freed = time.monotonic() - killed
                front.wait_frames(lambda f: f.topic == "TOPIC_USB_DEVICE_CHANGE", timeout=10)
                noticed = time.monotonic() - killed
                sys.stderr.write("port freed %.2f s, front-end told %.2f s after the box was killed\n" % (freed, noticed))
                self.assertLessEqual(noticed - freed, 2.0)
                [wanted] = self.api(service, "/api/reconnect")["data"]
                self.assertEqual(wanted["key"], "%s:1-1" % BOX_A)
                self.assertEqual(wanted["state"], "waiting")
                self.assertEqual(wanted["lastError"], "the kernel freed the port: its connection to the box ended")
            finally:
                box.__exit__(None, None, None)
            with BoxSim(box_dir, BOX_A, [disk_entry("1-1", 2)]):
                harness.wait_for("the device attached again",
                                 lambda: self.api(service, "/api/reconnect")["data"][0]["state"] == "attached", 60)
                port = self.listed(service)[(BOX_A, "1-1")]
                folder = self.mount(self.wait_block_device(port_table()[port][2]))
                self.assertEqual(sha256_of(os.path.join(folder, "HELLO.TXT")), os.environ["HELLO_SHA256"])
                self.unmount(folder)
                self.detach(service, BOX_A, "1-1", port)


class UnansweredRequestTest(KernelDriverCase):
    def test_kernel_unlinks_a_request_the_box_never_answers_and_the_device_keeps_working(self):
        device = device_entry("1-3", 4, 3, 0x1d50, 0x6003, "High Speed Gadget", "HIGH0003",
                              unanswered=[{"bmRequestType": "0xc0", "bRequest": 7}])
        service = self.start(env={"KEEPALIVE_TIMEOUT": "20"})
        with BoxSim(self.new_workdir(name="box"), BOX_A, [device]) as box:
            self.attach(service, BOX_A, "1-3")
            port = self.listed(service)[(BOX_A, "1-3")]
            # The kernel's connection to the box: the keep-alive it was given before the hand-over
            # (20 s: probes after 10 s), and no descriptor of the service's left on it.
            [connection] = subprocess.run(["ss", "-tnopH", "state", "established", "dst", BOX_A + ":17979"],
                                          capture_output=True, text=True, check=True).stdout.splitlines()
            timer = re.search(r"timer:\(keepalive,([\d.]+)(ms|sec),", connection)
            self.assertIsNotNone(timer, connection)  # not the system's two hours ("119min")
            self.assertLessEqual(float(timer.group(1)) / (1000 if timer.group(2) == "ms" else 1), 10, connection)
            self.assertNotIn("users:", connection)
            local_busid = port_table()[port][2]
            node = "/dev/bus/usb/%03d/%03d" % (int(usb_attribute(local_busid, "busnum")),
                                               int(usb_attribute(local_busid, "devnum")))
            with self.assertRaises(OSError) as raised:
                control_in(node, 0xC0, 7, 0, 0, 4, 500)
            self.assertEqual(raised.exception.errno, errno.ETIMEDOUT)
            box.wait_event(lambda e: e.get("event") == "unlink")
            descriptor = control_in(node, 0x80, 6, 0x0100, 0, 18, 5000)
            self.assertEqual(struct.unpack_from("<HH", descriptor, 8), (0x1d50, 0x6003))
            self.detach(service, BOX_A, "1-3", port)


class RefusalTest(KernelDriverCase):
    def test_device_without_an_address_after_ten_seconds_is_detached_and_the_attach_fails(self):
        # The device never answers its descriptor, so the kernel never gets to give it an address.
        device = device_entry("1-3", 4, 3, 0x1d50, 0x6003, "High Speed Gadget", "HIGH0003",
                              unanswered=[{"bmRequestType": "0x80", "bRequest": 6}])
        service = self.start()
        with BoxSim(self.new_workdir(name="box"), BOX_A, [device]):
            started = time.monotonic()
            answer = self.api(service, "/api/attach?ip=%s&busid=1-3" % BOX_A, timeout=60)
            self.assertEqual(answer, {"code": 1001, "msg": "failed to attach: 1.000000"})
            self.assertGreaterEqual(time.monotonic() - started, 10)
            self.assertEqual(used_ports(), {})
            self.assertEqual(self.listed(service), {})
            self.assertIn("the device has no address after 10 s: detaching it", service.stderr())

    def test_without_root_the_attach_file_refuses_and_the_answer_says_so(self):
        workdir = self.new_workdir(name="unprivileged")
        for folder in (workdir, self.runtime):
            os.chmod(folder, 0o777)
        service = self.start(workdir=workdir, command_prefix=["setpriv", "--reuid=65534", "--regid=65534",
                                                              "--clear-groups"])
        with BoxSim(self.new_workdir(name="box"), BOX_A, BOX_A_DEVICES[2:3]):
            answer = self.api(service, "/api/attach?ip=%s&busid=1-3" % BOX_A)
        self.assertEqual(answer, {"code": 1011, "msg": "failed to attach: 11.000000"})
        self.assertIn("bramble: error: open %s/attach: Permission denied" % CONTROLLER, service.stderr())
        self.assertEqual(used_ports(), {})


# Who may attach -----------------------------------------------------------------------------------

# Accounts made for the access cases (local_accounts.py): one in no group but its own, one in the
# group the service lets change (its default).
OUTSIDER = ("outsider", 61001)
MEMBER = ("member", 61002)
CHANGE_GROUP = ("bramble", 61000)
ONE_REQUEST = os.path.join(HERE, "one_request.py")
DONE = {"code": 200, "data": {"result": 0}, "msg": "success"}
REFUSED = {"code": 403, "msg": "forbidden: only root and members of the group bramble may change devices or settings"}


def usb_devices():
    """The USB devices and interfaces the kernel has made, by their sysfs names."""
    return set(os.listdir("/sys/bus/usb/devices"))


def loaded(module):
    return os.path.isdir("/sys/module/" + module)


class AccessTest(KernelDriverCase):
    """The service runs as root, so the kernel's attach file always lets it in: who may attach
    through it is the service's own check of who owns each caller's connection."""

    def setUp(self):
        super().setUp()
        local_accounts.add(self.new_workdir(name="accounts"), [OUTSIDER, MEMBER],
                           [CHANGE_GROUP + ([MEMBER[0]],)], self.addCleanup)

    def ask_as(self, user, service, target):
        """GET target as the account user: (HTTP status, decoded body), the answer checked against
        docs/api.yaml."""
        done = local_accounts.run_as(user, [sys.executable, ONE_REQUEST, str(service.port), "GET", target], timeout=90)
        self.assertEqual(done.returncode, 0, done.stderr)
        answer = json.loads(done.stdout)
        body = answer["body"].encode("utf-8")
        api_description.check_answer("GET", target, answer["status"], {"content-type": answer["contentType"]}, body)
        return answer["status"], json.loads(body)

    def test_an_outsider_is_refused_and_the_kernel_enumerates_nothing_a_member_attaches(self):
        device = BOX_A_DEVICES[2]
        attach = "/api/attach?ip=%s&busid=%s" % (BOX_A, device["busId"])
        service = self.start()
        with BoxSim(self.new_workdir(name="box"), BOX_A, [device]) as box:
            # The kernel names both callers to the service, so the refusal is for the account. It
            # names them through inet_diag and tcp_diag, which a full system loads on demand and
            # this VM only when scripts/vm-kernel puts them in.
            for (name, uid), may_change in ((OUTSIDER, False), (MEMBER, True)):
                self.assertEqual(self.ask_as(name, service, "/api/whoami"), (200, {
                    "code": 200, "data": {"user": name, "uid": uid, "mayChange": may_change, "group": CHANGE_GROUP[0]},
                    "msg": "success"}), "loaded: %s" % sorted(m for m in ("inet_diag", "tcp_diag") if loaded(m)))
            before = usb_devices()
            self.assertEqual(self.ask_as(OUTSIDER[0], service, attach), (403, REFUSED))
            self.assertEqual(used_ports(), {})
            self.assertEqual(usb_devices(), before)
            self.assertEqual([e for e in box.log() if e["event"] in ("accepted", "import")], [])

            self.assertEqual(self.ask_as(MEMBER[0], service, attach), (200, DONE))
            port = self.listed(service)[(BOX_A, device["busId"])]
            super_port, state, local_busid = port_table()[port]
            self.assertEqual((super_port, state), (False, 6))
            self.assertIn(local_busid, usb_devices() - before)
            for name in ("idVendor", "idProduct"):
                self.assertEqual(usb_attribute(local_busid, name), device[name][2:])
            for name in ("product", "serial"):
                self.assertEqual(usb_attribute(local_busid, name), device[name])
            self.assertEqual(usb_attribute(local_busid, "speed"), SYSFS_SPEED[device["speed"]])
            self.assertEqual(len(box.wait_event(lambda e: e.get("event") == "import" and e.get("imported"))), 1)

            # Nor may the outsider take away what the member attached.
            detach = "/api/detach?ip=%s&busid=%s&port=%d" % (BOX_A, device["busId"], port)
            self.assertEqual(self.ask_as(OUTSIDER[0], service, detach), (403, REFUSED))
            self.assertEqual(port_table()[port][1], 6)
            self.assertEqual(self.ask_as(MEMBER[0], service, detach), (200, DONE))
            self.assertEqual(used_ports(), {})

    def test_the_kernel_itself_lets_only_root_write_its_attach_file(self):
        attach_file = CONTROLLER + "/attach"
        owner = os.stat(attach_file)
        self.assertEqual((stat.S_IMODE(owner.st_mode), owner.st_uid), (0o200, 0))
        # Not even a member: the service is the only door.
        for name, _ in (OUTSIDER, MEMBER):
            with self.subTest(user=name):
                done = local_accounts.run_as(name, [sys.executable, "-c", "open(%r, 'w')" % attach_file])
                self.assertEqual(done.stderr.splitlines()[-1:],
                                 ["PermissionError: [Errno 13] Permission denied: %r" % attach_file])
        self.assertEqual(used_ports(), {})


if __name__ == "__main__":
    unittest.main()
