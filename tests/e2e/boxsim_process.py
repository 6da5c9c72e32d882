"""Starting the box simulator (tools/boxsim) for end-to-end tests, on a loopback address or, with
netns, inside a namespace of tests/e2e/lan.py."""

import importlib
import itertools
import json
import os
import struct
import subprocess
import sys
import time

from harness import REPO, terminate

SIMULATOR_DIR = os.path.join(REPO, "tools", "boxsim")
SIMULATOR = os.path.join(SIMULATOR_DIR, "boxsim.py")
SAMPLE_DEVICES = os.path.join(SIMULATOR_DIR, "devices.sample.json")
READY_TIMEOUT = 10.0
# Numbers the files of each simulator: id() of a simulator that has ended may be given to the next.
_serial = itertools.count(1)


def simulator_module(name):
    """A module of the simulator (tools/boxsim), imported by the name the simulator itself uses."""
    if SIMULATOR_DIR not in sys.path:
        sys.path.append(SIMULATOR_DIR)
    return importlib.import_module(name)


def simulated_device(busid, devices_path=SAMPLE_DEVICES):
    """The device busid of a device file as the simulator reads it (its texts as bytes)."""
    devices, _ = simulator_module("devicefile").load(devices_path)
    [device] = [d for d in devices if d["busId"] == busid.encode()]
    return device


class BoxSim:
    """One simulator process; its event log is read back with events(), log() and wait_event().

    devices: a list of device-file entries (the sample's devices when None); faults: further
    command-line options (--udp, --web-port 0, --udp-mode ... too); box: the device file's "box"
    object; netns: a namespace to run in (`ip netns exec`). With the UDP port or the web API on,
    udp_address and web_address ("ADDR:PORT") are read from the simulator's readiness lines."""

    def __init__(self, workdir, listen, devices=None, faults=(), box=None, netns=None):
        self.workdir = workdir
        serial = next(_serial)
        self.log_path = os.path.join(workdir, "boxsim-%d-%d.jsonl" % (os.getpid(), serial))
        self.devices_path = devices_path = SAMPLE_DEVICES
        if devices is not None or box is not None:
            if devices is None:
                with open(SAMPLE_DEVICES) as f:
                    devices = json.load(f)["devices"]
            document = {"devices": devices}
            if box is not None:
                document["box"] = box
            self.devices_path = devices_path = os.path.join(workdir, "devices-%d-%d.json" % (os.getpid(), serial))
            with open(devices_path, "w") as f:
                json.dump(document, f)
        options = list(faults)
        if "--box" in options:
            with open(options[options.index("--box") + 1]) as f:
                box = json.load(f)
        # Which readiness lines follow the control port's, in the simulator's order.
        self.expected = ["listening on "]
        for side, key in (("udp", "udpPort"), ("web", "webPort")):
            if ("--" + side in options or "--%s-port" % side in options
                    or (isinstance(box, dict) and key in box)):
                self.expected.append("%s listening on " % side)
        prefix = ["ip", "netns", "exec", netns] if netns else []
        self.args = prefix + [sys.executable, SIMULATOR, "--devices", devices_path, "--listen", listen,
                              "--log", self.log_path, *options]
        self.process = None
        self.address = None
        self.udp_address = None
        self.web_address = None

    def __enter__(self):
        self.process = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        addresses = []
        for start in self.expected:
            line = self.process.stdout.readline()
            if not line.startswith(start):
                self.process.kill()
                self.process.wait()
                raise RuntimeError("box simulator did not start: %r %s" % (line, self.process.stderr.read()))
            addresses.append(line.split()[-1])
        self.address = addresses[0]
        for start, address in zip(self.expected, addresses):
            if start.startswith("udp"):
                self.udp_address = address
            elif start.startswith("web"):
                self.web_address = address
        return self

    def __exit__(self, *exc):
        terminate(self.process)
        self.process.stdout.close()
        self.process.stderr.close()

    @staticmethod
    def split(address):
        """(host, port) of "ADDR:PORT"."""
        host, _, port = address.rpartition(":")
        return host.strip("[]"), int(port)

    def declared_configuration_length(self, busid):
        """wTotalLength of the configuration descriptor this simulator serves for busid, built by
        its own descriptor code from the device file it was given: the length the box declares,
        whatever the client under test asks for."""
        device = simulated_device(busid, self.devices_path)
        whole = simulator_module("descriptors").configuration_descriptor(device)
        return struct.unpack_from("<H", whole, 2)[0]

    def log(self):
        """The events logged so far."""
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def events(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            events = self.log()
            if any(e.get("event") == "closed" for e in events) or time.monotonic() > deadline:
                return events
            time.sleep(0.05)

    def wait_event(self, predicate, count=1, timeout=READY_TIMEOUT):
        """The logged events that satisfy predicate once there are at least count of them;
        AssertionError when there are fewer after timeout."""
        deadline = time.monotonic() + timeout
        while True:
            found = [event for event in self.log() if predicate(event)]
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise AssertionError("%d of %d events after %gs; log: %s"
                                     % (len(found), count, timeout, self.log()))
            time.sleep(0.02)
