"""The Windows build's attach path under Wine against the test driver (tests/wine/driver), which
a scratch prefix of this test's own loads like a real driver: the driver's answers, attach with
the plug-in record the driver saw, port list and detach, a descriptor through attacher.exe to the
box simulator and back, the refusals, and the service's handle count over many attaches."""

import os
import signal
import subprocess
import unittest

from wine_driver_case import BOX, WineDriverCase, harness
# tests/e2e is on the path through wine_driver_case
from boxsim_process import BoxSim, simulated_device, simulator_module

descriptors = simulator_module("descriptors")

NETWORK_FAILED = {"code": 500, "msg": "网络连接失败"}
CYCLES = int(os.environ.get("BRAMBLE_HANDLE_CYCLES", "200"))
# Handles the service may hold on top after the cycles: Wine's and the runtime's own caches.
HANDLE_SLACK = 10


class WineDriverTest(WineDriverCase):
    def assert_plugin_record(self, busid, host):
        result = self.helper("probe_driver.exe", "last-plugin")
        self.assertEqual(result.returncode, 0, result.stderr)
        record = bytes.fromhex(result.stdout.strip())
        device = simulated_device(busid)
        config = descriptors.configuration_descriptor(device)
        self.assertEqual(len(record), 367 + len(config))
        self.assertEqual(int.from_bytes(record[80:84], "little"), 367 + len(config))
        self.assertEqual(record[0:32], busid.encode().ljust(32, b"\0"))
        self.assertEqual(record[32:78], host.encode().ljust(46, b"\0"))
        self.assertEqual(int.from_bytes(record[84:88], "little"), device["busnum"] << 16 | device["devnum"])
        self.assertEqual(record[88], 0)  # the port goes in empty
        self.assertEqual(record[90:92], b"\0\0")  # no serial
        self.assertEqual(record[346:364], descriptors.device_descriptor(device))
        self.assertEqual(record[364:364 + len(config)], config)
        self.assertEqual(record[364 + len(config):], b"\0\0\0")

    def test_a_driver_answers_as_the_service_expects(self):
        result = self.helper("probe_driver.exe")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("ALL PASSED", result.stdout)

    def test_b_attach_port_and_detach(self):
        work, service = self.start()
        with BoxSim(work, BOX, None, []) as box:
            port = self.attach(service)
            self.assert_plugin_record("1-1", BOX)
            self.detach(service, port)
            events = box.events()
        releases = [e for e in events if e["event"] == "request" and e.get("command") == "0x8006"]
        self.assertEqual(len(releases), 1)

    def test_c_descriptor_travels_through_the_attacher_to_the_box(self):
        # attacher.exe exists only in the service's working folder, so a working data path shows
        # that it was started from there with two handles that are valid in its own process.
        work, service = self.start()
        with BoxSim(work, BOX, None, []):
            port = self.attach(service)
            self.assertEqual(self.attachers_running(), 1)
            reply = self.helper("probe_driver.exe", "get-descriptor", str(int(port["port"])), "1", "18", timeout=30)
            self.assertEqual(reply.returncode, 0, reply.stderr)
            answer = bytes.fromhex(reply.stdout.strip())
            self.assertEqual(int.from_bytes(answer[0:4], "big"), 3)  # RET_SUBMIT
            self.assertEqual(answer[48:], descriptors.device_descriptor(simulated_device("1-1")))
            self.detach(service, port)

    def test_d_every_port_full(self):
        work, service = self.start()
        fill = self.helper("probe_driver.exe", "fill")
        self.assertEqual(fill.returncode, 0, fill.stderr)
        self.assertGreater(int(fill.stdout), 0)
        with BoxSim(work, BOX, None, []):
            self.assertEqual(self.get(service, "/api/attach?ip=%s&busid=1-1" % BOX),
                             {"code": 1010, "msg": "no available port"})
        self.assertIn("no free port\n", service.stderr())

    def test_e_unplugging_an_empty_port(self):
        work, service = self.start()
        with BoxSim(work, BOX, None, []) as box:
            self.assertEqual(self.get(service, "/api/detach?ip=%s&busid=1-1&port=5" % BOX), NETWORK_FAILED)
            events = box.events()
        self.assertEqual([e for e in events if e.get("command") == "0x8006"], [])
        stderr = service.stderr()
        self.assertIn("bramble: info: unplug error: 0x2\n", stderr)
        self.assertIn("bramble: error: non-existent port: 5\n", stderr)

    def test_f_attach_without_attacher_leaves_the_port_plugged(self):
        work = self.new_workdir()
        self.assertFalse(os.path.exists(os.path.join(work, "attacher.exe")))
        with BoxSim(work, BOX, None, []):
            result = self.helper("attach_direct.exe", BOX, "1-1", cwd=work)
        self.assertEqual(result.stdout.splitlines(), ["result 4 code 0"])
        self.assertIn("bramble: info: failed to create process: 0x2\n", result.stderr)
        self.assertIn("bramble: error: attacher.exe not found\n", result.stderr)
        self.assertNotIn("failed to running attacher.exe", result.stderr)
        self.assertEqual(self.plugged_ports(), [["1", "1-1", BOX]])

    def test_g_no_handle_leak_over_many_attaches(self):
        work, service = self.start()
        with BoxSim(work, BOX, None, []):
            self.detach(service, self.attach(service))  # the first attach sets up what stays
            before = self.handle_count()
            for _ in range(CYCLES):
                self.detach(service, self.attach(service))
            after = self.handle_count()
        self.assertLessEqual(after, before + HANDLE_SLACK, (before, after))
        # Each detach ends its attacher: the driver fails the unplugged port's reads.
        self.assertEqual(self.attachers_running(), 0)


if __name__ == "__main__":
    unittest.main()


class WineReconnectTest(WineDriverCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Wine makes top-level windows, such as the one that hears of resumes, only with a display
        # driver; the null one needs no X server.
        subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Graphics", "/d", "null", "/f"],
                       env=cls.env, check=True, capture_output=True, timeout=180)

    def reconnect_lines(self, service):
        return [line.split("\t")[2] for line in service.log_text().splitlines()
                if "\t[reconnect] lost" in line or "\t[reconnect] attached" in line]

    def wait_for(self, what, predicate, timeout=60.0):
        harness.wait_for(what, predicate, timeout, step=0.2)

    def test_a_box_killed_and_started_again_gets_its_device_attached_again(self):
        work, service = self.start(args=["-reconnect"])
        key = "%s:1-1" % BOX
        with BoxSim(work, BOX, None, []) as box:
            self.attach(service)
            box.process.send_signal(signal.SIGKILL)
            box.process.wait()
        # Lost when attacher.exe ends: the service waits on its process, then unplugs the dead port.
        self.wait_for("the dead port unplugged", lambda: self.get(service, "/api/port")["data"] is None)
        waiting = self.get(service, "/api/reconnect")["data"]
        self.assertEqual([(w["key"], w["state"], w["lastError"]) for w in waiting],
                         [(key, "waiting", "the box closed the connection")])
        self.assertEqual(self.plugged_ports(), [])
        with BoxSim(work, BOX, None, []):
            self.wait_for("attached again", lambda: self.get(service, "/api/port")["data"] is not None)
            self.wait_for("shown attached", lambda: self.get(service, "/api/reconnect")["data"][0]["state"] == "attached")
            self.assertEqual(len(self.plugged_ports()), 1)
            self.assertEqual(self.attachers_running(), 1)
            lines = self.reconnect_lines(service)
        self.assertEqual(lines, ["[reconnect] lost %s: the box closed the connection" % key,
                                 "[reconnect] attached %s" % key])

    def test_after_a_resume_a_device_whose_port_the_driver_dropped_is_attached_again(self):
        work, service = self.start(args=["-reconnect"])
        key = "%s:1-1" % BOX
        with BoxSim(work, BOX, None, []):
            self.attach(service)
            # The driver drops the port while the PC sleeps: attacher.exe ends as at a detach.
            self.assertEqual(self.helper("probe_driver.exe", "unplug-all").returncode, 0)
            self.wait_for("the port gone", lambda: self.get(service, "/api/port")["data"] is None)
            self.assertEqual(self.get(service, "/api/reconnect")["data"][0]["state"], "attached")
            probe = os.path.join(self.build_dir, "tests", "resume_watch_probe.exe")
            sent = subprocess.run(["wine", probe, "--broadcast-only", "suspend", "automatic"], env=self.env,
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(sent.returncode, 0, sent.stderr)
            self.wait_for("attached again", lambda: self.get(service, "/api/port")["data"] is not None)
            self.wait_for("logged", lambda: len(self.reconnect_lines(service)) >= 2)
            self.assertEqual(self.reconnect_lines(service),
                             ["[reconnect] lost %s: the port was gone when the system resumed" % key,
                              "[reconnect] attached %s" % key])
            self.assertIn("[reconnect] the system resumed: checking every wanted device", service.log_text())

