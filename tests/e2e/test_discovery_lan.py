"""LAN discovery end to end: bramble-service in a network namespace of its own with a leg on two
networks (tests/e2e/lan.py), simulated boxes (tools/boxsim) in namespaces of their own on those
networks, and what the service makes of them over three discovery passes — the Pings each box
receives, GET /api/box_list, the cloud serial number fetched with GetCloud, the version gate, the
Vantorix exclusion, a box that answers garbage, and the device-change notice.

One service run serves every test: setUpClass drives it, reading the boxes' event logs, the box
list and logger.log right after the first, second and third pass ended, then stops everything and
removes the namespaces; the tests check what was recorded.

The service only ever runs inside the LAN's service namespace, whose interfaces are loopback and
the two veths of the LAN, so its broadcasts reach the simulated boxes and nothing else. Needs root
(`ip netns`); meant to run inside scripts/netns-run like the rest of the suite.
"""

import json
import os
import shutil
import unittest

import harness
import lan
from boxsim_process import BoxSim

PING_HEX = b"eyJjbWQiOiJQaW5nIn0=".hex()      # the 20-byte Ping as the boxes log it
PASSWORD = "s3cret-pw"                         # not the default "admin"
PASSES = 3
# How long one pass may take to end, from the previous one: the service waits 10 s between passes,
# listens 3 s, and may wait up to 3 s for a GetCloud answer that never comes (the garbage box's).
# Only there to stop a hang.
PASS_TIMEOUT = 60.0 if harness.SLOW_BUILD else 40.0
USB_IDS = "/usr/share/misc/usb.ids"


def device(busid, vendor, product, text):
    return {
        "path": "/sys/devices/platform/usb1/" + busid, "busId": busid, "busnum": 1, "devnum": 2,
        "speed": 3, "idVendor": vendor, "idProduct": product, "bcdDevice": 0x0100,
        "bDeviceClass": 0, "bDeviceSubclass": 0, "bDeviceProtocol": 0, "bConfigurationValue": 1,
        "bNumConfigurations": 1, "bNumInterfaces": 1, "status": 1, "serial": "S-" + busid,
        "product": text, "clientHost": "",
        "interfaces": [{"bInterfaceClass": 8, "bInterfaceSubclass": 6, "bInterfaceProtocol": 80,
                        "padding": 0}],
    }


def box_object(name, hardware, software):
    return {"hostname": "box-" + name, "hardware": hardware, "software": software,
            "token": "tok-" + name, "password": PASSWORD,
            "cloud": {"enable": True, "server": "cloud.example.org", "username": "SN-" + name.upper()}}


# name: (network, box object, devices (None: the sample's 1-1, 1-2, 2-1), extra boxsim options)
BOXES = {
    "alpha": (1, box_object("alpha", "BX-4U", "2.1.110"), None, []),
    "beta": (1, box_object("beta", "BX-2U", "2.1.105"),           # the lowest usable version
             [device("3-1", 0x0781, 0x5567, "Beta Drive")], []),
    "old": (1, box_object("old", "BX-4U", "2.1.104"), None, []),
    "garbage": (1, box_object("garbage", "BX-4U", "2.1.110"), None, ["--udp-mode", "garbage"]),
    "gamma": (2, box_object("gamma", "BX-8U", "2.2.0"),
              [device("1-4", 0x0781, 0x5567, "Gamma One"), device("2-2", 0x0403, 0x6001, "Gamma Two")], []),
    "vantorix": (2, box_object("vantorix", "Vantorix X1", "2.1.110"), None, []),
    "vantorix_lower": (2, box_object("vantorix_lower", "vantorix x1", "2.1.110"), None, []),
}
LISTED = ["alpha", "beta", "gamma", "vantorix_lower"]
GATED = LISTED + ["vantorix"]                   # every box at 2.1.105 or above that answers properly
SAMPLE_BUSIDS = ["1-1", "1-2", "2-1"]


class LogEntry:
    """One line of logger.log: time, level, message and the optional JSON fields, tab separated."""

    def __init__(self, line):
        parts = line.split("\t")
        self.line = line
        self.level = parts[1] if len(parts) > 1 else ""
        self.message = parts[2] if len(parts) > 2 else ""
        self.fields = json.loads(parts[3]) if len(parts) > 3 and parts[3].strip() else {}


def log_entries(service):
    return [LogEntry(line) for line in service.log_lines() if line.strip()]


def finished_passes(service):
    return sum(1 for entry in log_entries(service) if entry.message == "udp finished")


def udp_commands(sim, command):
    return [e for e in sim.log() if e["event"] == "udp_received" and e.get("command") == command]


class DiscoveryOnTwoNetworksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = harness.make_scratch_dir("discovery-lan-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch, True)
        cls.snapshots = []          # one per pass, in order
        cls.boxes = {}              # name -> lan.Box
        cls.events = {}             # name -> the box's whole event log, once stopped
        with lan.Lan(networks=2, boxes=[network for network, _, _, _ in BOXES.values()]) as net:
            cls.net = net
            cls.boxes = dict(zip(BOXES, net.boxes))
            sims = {}
            try:
                for name, (_, box, devices, options) in BOXES.items():
                    where = cls.boxes[name]
                    sim = BoxSim(cls.scratch, where.address, devices, ["--udp", "--web", *options],
                                 box=box, netns=where.ns)
                    sims[name] = sim.__enter__()
                cls._run_service(net, sims)
            finally:
                for sim in sims.values():
                    sim.__exit__(None, None, None)
        cls.events = {name: sim.log() for name, sim in sims.items()}

    @classmethod
    def _run_service(cls, net, sims):
        workdir = os.path.join(cls.scratch, "service")
        os.mkdir(workdir)
        if os.path.exists(USB_IDS):
            shutil.copy(USB_IDS, os.path.join(workdir, "usb.ids"))
        service = harness.Service(workdir, env={"BRAMBLE_BOX_PASSWORD": PASSWORD},
                                  command_prefix=lan.exec_prefix(net.service.ns))
        cls.service = service
        service.start()
        try:
            with lan.inside(net.service.ns):
                service.wait_ready()
            for number in range(1, PASSES + 1):
                harness.wait_for("pass %d ended" % number, lambda: finished_passes(service) >= number
                                 or not service.running(), PASS_TIMEOUT)
                if not service.running():
                    raise AssertionError("bramble-service ended; stderr: %r" % service.stderr())
                cls.snapshots.append(cls._snapshot(net, sims, service))
        finally:
            service.stop()
        cls.log_entries = log_entries(service)
        cls.output = service.log_text() + service.stdout() + service.stderr()

    @classmethod
    def _snapshot(cls, net, sims, service):
        """What the boxes and the service show right after a pass ended. finished_* bracket the
        reading of the boxes' logs; getclouds_after_list is read after the box list came."""
        snapshot = {"finished_before": finished_passes(service)}
        snapshot["pings"] = {name: udp_commands(sim, "Ping") for name, sim in sims.items()}
        snapshot["finished_after"] = finished_passes(service)
        with lan.inside(net.service.ns):
            snapshot["box_list"] = service.get_json("/api/box_list")
        snapshot["getclouds_after_list"] = {name: udp_commands(sim, "GetCloud") for name, sim in sims.items()}
        return snapshot

    # --- helpers ------------------------------------------------------------------------------------

    def address(self, name):
        return self.boxes[name].address

    def listed(self, snapshot):
        status, headers, body = snapshot["box_list"]
        self.assertEqual(status, 200, body)
        self.assertEqual((body["code"], body["msg"]), (200, "success"), body)
        return body["data"]

    def messages(self, start):
        return [entry for entry in self.log_entries if entry.message.startswith(start)]

    # --- the tests ----------------------------------------------------------------------------------

    def test_one_ping_per_network_and_pass_from_the_service_address_on_that_network(self):
        self.assertEqual(len(self.snapshots), PASSES)
        for name, box in self.boxes.items():
            with self.subTest(box=name):
                pings = [e for e in self.events[name] if e["event"] == "udp_received" and e.get("command") == "Ping"]
                self.assertTrue(pings)
                for ping in pings:
                    self.assertEqual(ping["peer"].rpartition(":")[0], box.network.service_address, ping)
                    self.assertEqual((ping["local"], ping["socket"], ping["bytes"], ping["outcome"]),
                                     (box.network.broadcast, "wildcard", PING_HEX, "answered"), ping)
                # Right after pass N ended a box has seen N Pings (N + 1 only while a next pass
                # had already begun when its log was read).
                counts = [(s["finished_before"], len(s["pings"][name]), s["finished_after"]) for s in self.snapshots]
                for before, count, after in counts:
                    self.assertTrue(before <= count <= after + 1, counts)
        # Nothing reached a box but the service's datagrams on that box's own network.
        for name, events in self.events.items():
            strangers = [e for e in events if e["event"] == "udp_received"
                         and e["peer"].rpartition(":")[0] != self.boxes[name].network.service_address]
            self.assertEqual(strangers, [], name)

    def test_usable_boxes_listed_with_their_devices_and_names(self):
        expected_busids = {name: [d["busId"] for d in devices] if devices else SAMPLE_BUSIDS
                           for name, (_, _, devices, _) in BOXES.items()}
        for number, snapshot in enumerate(self.snapshots, 1):
            data = self.listed(snapshot)
            self.assertEqual(sorted(data), sorted(self.address(name) for name in LISTED), "pass %d" % number)
            for name in LISTED:
                with self.subTest(box=name, after_pass=number):
                    box = BOXES[name][1]
                    entry = data[self.address(name)]
                    self.assertEqual(sorted(entry), ["hardware", "hostname", "manual", "online", "sn",
                                                     "software", "usbList"])
                    self.assertEqual((entry["hardware"], entry["hostname"], entry["software"],
                                      entry["manual"], entry["online"]),
                                     (box["hardware"], box["hostname"], box["software"], False, True))
                    self.assertEqual([d["busid"] for d in entry["usbList"]], expected_busids[name])
                    self.assertEqual({d["host"] for d in entry["usbList"]}, {self.address(name)})
        # Each box is reported as discovered once, the first time it answered, with its Ping answer.
        for name in GATED + ["old"]:
            box = BOXES[name][1]
            line = "[Discover] remoteIp: %s, hostname: %s, hardware: %s, software: %s" % (
                self.address(name), box["hostname"], box["hardware"], box["software"])
            self.assertEqual([e.message for e in self.messages("[Discover] remoteIp: %s," % self.address(name))],
                             [line])

    def test_serial_number_empty_after_first_pass_and_from_getcloud_later(self):
        first, last = self.snapshots[0], self.snapshots[-1]
        first_data, last_data = self.listed(first), self.listed(last)
        for name in LISTED:
            with self.subTest(box=name):
                # No GetCloud before a box was seen a second time, so no serial number yet.
                self.assertEqual(first["getclouds_after_list"][name], [])
                self.assertEqual(first_data[self.address(name)]["sn"], "")
                self.assertEqual(last_data[self.address(name)]["sn"], BOXES[name][1]["cloud"]["username"])
        for name in GATED + ["old"]:
            with self.subTest(box=name):
                getclouds = last["getclouds_after_list"][name]
                self.assertTrue(getclouds)
                self.assertEqual({(e["token_ok"], e["passwd_ok"], e["outcome"]) for e in getclouds},
                                 {(True, True, "answered")})
        # The password the service was given appears nowhere in its log or output.
        self.assertNotIn(PASSWORD, self.output)

    def test_box_below_the_lowest_version_left_out_and_logged(self):
        for snapshot in self.snapshots:
            self.assertNotIn(self.address("old"), self.listed(snapshot))
        versions = [e.fields for e in self.messages("box version error")]
        self.assertIn({"version": "2.1.104"}, versions)
        self.assertNotIn({"version": "2.1.105"}, versions)

    def test_vantorix_hardware_left_out_only_when_spelled_exactly(self):
        for snapshot in self.snapshots:
            data = self.listed(snapshot)
            self.assertNotIn(self.address("vantorix"), data)
            self.assertEqual(data[self.address("vantorix_lower")]["hardware"], "vantorix x1")
        refused = [e.message for e in self.messages("Vantorix not support")]
        self.assertEqual(set(refused), {"Vantorix not support, ip: %s" % self.address("vantorix")})
        self.assertGreaterEqual(len(refused), len(self.snapshots))

    def test_garbage_answer_does_not_break_discovery(self):
        garbage = [e for e in self.events["garbage"] if e["event"] == "udp_sent" and e["command"] == "Ping"]
        self.assertTrue(garbage)
        self.assertEqual({e["mode"] for e in garbage}, {"garbage"})
        self.assertEqual([s["finished_before"] for s in self.snapshots], list(range(1, PASSES + 1)))
        for snapshot in self.snapshots:
            data = self.listed(snapshot)
            self.assertNotIn(self.address("garbage"), data)
            self.assertTrue({self.address(name) for name in LISTED} <= set(data))

    def test_device_change_noticed_once_with_the_usable_boxes(self):
        notices = [e.message for e in self.messages("notify device change")]
        self.assertEqual(len(notices), 1, notices)
        head, _, changed = notices[0].partition("change: ")
        self.assertEqual(head, "notify device change, old: 0, new: %d, " % len(GATED))
        self.assertTrue(changed.startswith("[") and changed.endswith("]"), changed)
        self.assertEqual(sorted(changed[1:-1].split(" ")), sorted(self.address(name) for name in GATED))


if __name__ == "__main__":
    unittest.main()
