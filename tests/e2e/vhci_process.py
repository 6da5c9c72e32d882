"""Starting the driver emulator (build/vhci-emu) on a scratch socket for end-to-end tests."""

import os
import subprocess

from harness import BUILD_DIR, terminate

EMULATOR = os.path.join(BUILD_DIR, "vhci-emu")


class VhciEmu:
    def __init__(self, workdir, ports=8):
        self.socket = os.path.join(workdir, "vhci.sock")
        self.args = [EMULATOR, "--socket", self.socket, "--ports", str(ports)]
        self.process = None

    def __enter__(self):
        self.stderr = open(self.socket + ".log", "w")
        self.process = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("listening on "):
            self.process.kill()
            raise RuntimeError("vhci-emu did not start: %r" % line)
        return self

    def __exit__(self, *exc):
        terminate(self.process)
        self.process.stdout.close()
        self.stderr.close()

    def client(self, *args, timeout=30):
        return subprocess.run([EMULATOR, "--socket", self.socket, *args], capture_output=True, text=True,
                              timeout=timeout)
