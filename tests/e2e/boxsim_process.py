"""Starting the box simulator (tools/boxsim) for end-to-end tests, on a loopback address."""

import json
import os
import subprocess
import sys
import time

from harness import REPO, terminate

SIMULATOR = os.path.join(REPO, "tools", "boxsim", "boxsim.py")
SAMPLE_DEVICES = os.path.join(REPO, "tools", "boxsim", "devices.sample.json")


class BoxSim:
    """One simulator process; its event log is read back with events()."""

    def __init__(self, workdir, listen, devices=None, faults=()):
        self.workdir = workdir
        self.log_path = os.path.join(workdir, "boxsim-%d.jsonl" % id(self))
        devices_path = SAMPLE_DEVICES
        if devices is not None:
            devices_path = os.path.join(workdir, "devices-%d.json" % id(self))
            with open(devices_path, "w") as f:
                json.dump({"devices": devices}, f)
        self.args = [sys.executable, SIMULATOR, "--devices", devices_path, "--listen", listen,
                     "--log", self.log_path, *faults]
        self.process = None
        self.address = None

    def __enter__(self):
        self.process = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("listening on "):
            self.process.kill()
            raise RuntimeError("box simulator did not start: %r %s" % (line, self.process.stderr.read()))
        self.address = line.split()[-1]
        return self

    def __exit__(self, *exc):
        terminate(self.process)
        self.process.stdout.close()
        self.process.stderr.close()

    def events(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            events = []
            if os.path.exists(self.log_path):
                with open(self.log_path) as f:
                    events = [json.loads(line) for line in f if line.strip()]
            if any(e.get("event") == "closed" for e in events) or time.monotonic() > deadline:
                return events
            time.sleep(0.05)
