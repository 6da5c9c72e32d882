"""The command-line client's Windows build (bramble.exe) under Wine against the Windows service
under Wine with the test driver (tests/wine/driver): boxes, devices, attach, ports and detach,
watch following the event stream meanwhile, and the exit status of a service that is not
running."""

import json
import os
import shutil
import subprocess
import unittest

from wine_driver_case import BOX, WineDriverCase, harness
from boxsim_process import BoxSim  # tests/e2e is on the path through wine_driver_case


class WineCliTest(WineDriverCase):
    def client(self, service_port, *args):
        """(exit status, standard output with Windows line ends made plain, standard error)."""
        done = subprocess.run(["wine", os.path.join(self.build_dir, "bramble.exe"), "--port", str(service_port)]
                              + list(args), env=self.env, capture_output=True, timeout=120)
        text = done.stdout.decode("utf-8").replace("\r\n", "\n")
        return done.returncode, text, done.stderr.decode("utf-8", "replace")

    def ok(self, service, *args):
        code, out, err = self.client(service.port, *args)
        self.assertEqual(code, 0, err)
        return out

    def test_boxes_devices_attach_ports_and_detach(self):
        harness.require_file(os.path.join(self.build_dir, "bramble.exe"), "bramble.exe in the build")
        work = self.new_workdir(config=json.dumps({"manualBox": [BOX]}))
        shutil.copy(os.path.join(self.build_dir, "attacher.exe"), work)
        with BoxSim(work, BOX, None, ["--web"]):
            _, service = self.start(work=work)
            # bramble watch follows the service's events meanwhile.
            watch = subprocess.Popen(["wine", os.path.join(self.build_dir, "bramble.exe"), "--port", str(service.port),
                                      "watch", "--json"], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.addCleanup(harness.terminate, watch)
            harness.wait_for("bramble watch's stream", lambda: open_connections(service.port) == 1, 120)
            boxes = self.ok(service, "boxes").splitlines()
            self.assertEqual(boxes[1].split()[0], BOX)
            self.assertEqual(boxes[1].split()[-2:], ["yes", "3"])
            devices = self.ok(service, "devices", BOX).splitlines()
            self.assertEqual([line.split()[1] for line in devices[1:]], ["1-1", "1-2", "2-1"])
            self.assertIn("free", devices[1])

            attached = self.ok(service, "attach", BOX, "1-1")
            [port] = json.loads(self.ok(service, "ports", "--json"))
            number = str(int(port["port"]))
            self.assertEqual(attached, "attached 1-1 of %s on port %s\n" % (BOX, number))
            self.assertEqual([plugged[1:] for plugged in self.plugged_ports()], [["1-1", BOX]])
            self.assertIn("attached here, port %s" % number, self.ok(service, "devices", BOX))
            self.assertEqual(self.ok(service, "detach", BOX, "1-1"),
                             "detached 1-1 of %s from port %s\n" % (BOX, number))
            self.assertEqual(self.ok(service, "ports"), "no device is attached here\n")
            self.assertEqual(self.plugged_ports(), [])
            # A refusal: the service's message in plain words, status 1.
            code, out, err = self.client(service.port, "attach", BOX, "9-9")
            self.assertEqual((code, out), (1, ""))
            self.assertIn("%s has no device 9-9" % BOX, err)
            service.stop()
            out, err = watch.communicate(timeout=120)
        self.assertEqual(watch.returncode, 1)
        self.assertIn("the service closed the event stream", err.decode("utf-8", "replace"))
        changes = [json.loads(line) for line in out.decode("utf-8").splitlines()
                   if json.loads(line)["event"] == "TOPIC_PORTS_CHANGED"]
        self.assertEqual([(c["data"]["action"], c["data"]["busid"]) for c in changes], [("attach", "1-1"), ("detach", "1-1")])
        code, out, err = self.client(harness.free_port(), "ports")
        self.assertEqual((code, out), (3, ""))
        self.assertIn("the bramble service is not running", err)
        # Windows has no systemd: the Linux line on how to start the service stays out.
        self.assertNotIn("systemctl", err)


def open_connections(port):
    """Established connections to the service's API port, counted on the service's side."""
    listing = subprocess.run(["ss", "-tnH", "state", "established", "( sport = :%d )" % port],
                             capture_output=True, text=True, check=True).stdout
    return len(listing.splitlines())


if __name__ == "__main__":
    unittest.main()
