"""The device-list exchange over real TCP against the box simulator, through bramble-devlist,
which lists a box's devices the way the service converts them."""

import json
import os
import shutil
import socket
import subprocess
import threading
import time
import unittest

from boxsim_process import BoxSim
from harness import BUILD_DIR, EXIT_TIMEOUT, ServiceTestCase, free_port
from usbip_wire import devlist_header

DEVLIST = os.path.join(BUILD_DIR, "bramble-devlist")
USB_IDS = "/usr/share/misc/usb.ids"


def device(busid, vendor, product, interfaces, speed=3, status=1, serial="S1", text="Widget"):
    return {
        "path": "/sys/devices/platform/usb1/" + busid, "busId": busid, "busnum": 1, "devnum": 2,
        "speed": speed, "idVendor": vendor, "idProduct": product, "bcdDevice": 0x0100,
        "bDeviceClass": 0, "bDeviceSubclass": 0, "bDeviceProtocol": 0, "bConfigurationValue": 1,
        "bNumConfigurations": 1, "bNumInterfaces": len(interfaces), "status": status,
        "serial": serial, "product": text, "clientHost": "",
        "interfaces": [{"bInterfaceClass": c, "bInterfaceSubclass": 0, "bInterfaceProtocol": 0, "padding": 0}
                       for c in interfaces],
    }


class DeviceListTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.work = self.new_workdir()
        shutil.copy(USB_IDS, os.path.join(self.work, "usb.ids"))

    def devlist(self, target, *args):
        started = time.monotonic()
        run = subprocess.run([DEVLIST, *args, target], cwd=self.work, capture_output=True, text=True,
                             timeout=EXIT_TIMEOUT + 10)
        return run, time.monotonic() - started

    def sim(self, devices=None, faults=(), listen=None):
        return BoxSim(self.work, listen or "127.0.0.1:%d" % free_port(), devices, faults)

    def test_sample_box_lists_every_device_with_names_and_classes(self):
        with self.sim() as box:
            run, _ = self.devlist(box.address)
            events = box.events()
        self.assertEqual(run.returncode, 0, run.stderr)
        devices = json.loads(run.stdout)
        self.assertEqual([d["busid"] for d in devices], ["1-1", "1-2", "2-1"])
        by_vid = {d["vid"]: d for d in devices}
        self.assertEqual((by_vid["0781"]["vendor"], by_vid["0781"]["product"]), ("SanDisk Corp.", "Cruzer Blade"))
        self.assertEqual(by_vid["0781"]["bInterfaceClass"], 8)
        self.assertEqual(by_vid["0781"]["speed"], "High Speed(480Mbps)")
        self.assertEqual(by_vid["046d"]["bInterfaceClass"], 3)
        self.assertEqual(by_vid["0403"]["product"], "FT232 Serial (UART) IC")
        self.assertEqual(by_vid["0403"]["bInterfaceClass"], 255)
        self.assertEqual(list(devices[0].keys()),
                         ["host", "busid", "pid", "vid", "product", "vendor", "IProduct", "path", "speed", "status",
                          "serial", "bInterfaceClass", "clientHost", "portData", "autoConnect", "autoDisconnect"])
        requests = [e for e in events if e.get("event") == "request"]
        self.assertEqual([e["bytes"] for e in requests], ["0001800500000000"])

    def test_fixed_control_port_and_flags_from_the_configuration(self):
        config = os.path.join(self.work, "config.json")
        with open(config, "w") as f:
            json.dump({"autoConnectList": ["127.0.0.2:1-1"], "autoDisconnectList": ["127.0.0.2:1-1", "x:2-1"]}, f)
        with self.sim(listen="127.0.0.2"):  # the box's control port, 17979
            run, _ = self.devlist("127.0.0.2", "-c", config)
        self.assertEqual(run.returncode, 0, run.stderr)
        flags = {d["busid"]: (d["host"], d["autoConnect"], d["autoDisconnect"]) for d in json.loads(run.stdout)}
        self.assertEqual(flags["1-1"], ("127.0.0.2", True, True))
        self.assertEqual(flags["2-1"], ("127.0.0.2", False, False))

    def test_odd_records(self):
        devices = [
            device("1-1", 0x0001, 0xFFFF, [3, 8], speed=6, status=-2),
            device("1-2", 0xFFF7, 0x0002, [8, 255], speed=7),
            device("1-3", 0x1d6b, 0x0002, []),
        ]
        with self.sim(devices) as box:
            run, _ = self.devlist(box.address)
        self.assertEqual(run.returncode, 0, run.stderr)
        got = [(d["vid"], d["pid"], d["vendor"], d["product"], d["speed"], d["status"], d["bInterfaceClass"])
               for d in json.loads(run.stdout)]
        self.assertEqual(got, [
            ("0001", "ffff", "Fry's Electronics", "Unknown", "", -2, 8),
            ("fff7", "0002", "Unknown", "Unknown", "Unknown Speed", 1, 8),
            ("1d6b", "0002", "Linux Foundation", "2.0 root hub", "High Speed(480Mbps)", 1, 255),
        ])

    def test_box_without_devices(self):
        with self.sim([]) as box:
            run, _ = self.devlist(box.address)
        self.assertEqual((run.returncode, run.stdout.strip()), (0, "[]"), run.stderr)

    def test_faults_give_an_error_and_no_devices(self):
        cases = [
            # (faults, error text, whether the 3 s deadline is what ends it)
            (["--cut-after", "1000"], "unexpected EOF", False),
            (["--cut-after", "12"], "EOF", False),
            (["--close-early"], "EOF", False),
            (["--silent"], "i/o timeout", True),
            (["--claim-count", "4294967295"], "device list of 4294967295 devices is longer than any box's", False),
            (["--claim-count", "4096"], "i/o timeout", True),
            (["--delay", "4"], "i/o timeout", True),
        ]
        for faults, error, deadline in cases:
            with self.subTest(faults=faults), self.sim(faults=faults) as box:
                run, took = self.devlist(box.address)
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertEqual(run.stdout, "")
                self.assertIn(error, run.stderr)
                self.assertIn(box.address, run.stderr)
                if deadline:
                    self.assertGreaterEqual(took, 2.9)
                    self.assertLess(took, EXIT_TIMEOUT + 5)

    def streaming_box(self, count, pause):
        """A box that announces count devices and then sends records, one every pause seconds (or
        as fast as it can), for 20 s or until the client goes away; returns its address."""
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        stop = threading.Event()
        self.addCleanup(stop.set)
        record = b"/sys/x".ljust(256, b"\0") + b"1-1".ljust(32, b"\0") + bytes(24)

        def stream():
            conn, _ = listener.accept()
            with conn:
                conn.recv(8)
                ends = time.monotonic() + 20
                try:
                    conn.sendall(devlist_header(count, version=0x0111))
                    while time.monotonic() < ends and not stop.wait(pause):
                        conn.sendall(record * (1 if pause else 64))
                except OSError:
                    pass  # the client went away

        threading.Thread(target=stream, daemon=True).start()
        return "127.0.0.1:%d" % listener.getsockname()[1]

    def test_records_that_keep_arriving_end_at_the_deadline_or_at_once(self):
        cases = [
            # A claim no box makes is refused before a record is read, however fast they come.
            (0xFFFFFFFF, 0, "device list of 4294967295 devices is longer than any box's"),
            # A list that never completes in time ends at the 3 s deadline.
            (4096, 0.005, "i/o timeout"),
        ]
        for count, pause, error in cases:
            with self.subTest(count=count):
                run, took = self.devlist(self.streaming_box(count, pause))
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertIn(error, run.stderr)
                self.assertLess(took, 10)  # bounds a hang; the stream alone lasts 20 s

    def test_slow_box_within_the_deadline_is_listed(self):
        with self.sim(faults=["--delay", "1"]) as box:
            run, _ = self.devlist(box.address)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(json.loads(run.stdout)), 3)

    def test_nothing_listening(self):
        run, _ = self.devlist("127.0.0.1:%d" % free_port())
        self.assertEqual(run.returncode, 1)
        self.assertIn("dial tcp 127.0.0.1:", run.stderr)

    def test_missing_usb_ids_names_every_device_unknown(self):
        os.remove(os.path.join(self.work, "usb.ids"))
        with self.sim() as box:
            run, _ = self.devlist(box.address)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("load usb ids fail, err: open usb.ids: ", run.stderr)
        self.assertEqual({(d["vendor"], d["product"]) for d in json.loads(run.stdout)}, {("Unknown", "Unknown")})


if __name__ == "__main__":
    unittest.main()
