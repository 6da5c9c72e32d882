"""scripts/demo: starts build/bramble-service in a namespace of its own, shows the events its
stand-in front-end received, lists the simulated box that discovery found there, attaches one of
its devices, and cleans up (process and namespace) when its time is up."""

import json
import os
import re
import shutil
import subprocess
import unittest
import uuid

import harness

DEMO = os.path.join(harness.REPO, "scripts", "demo")


def namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=10).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


# Not a missing tool: the other build folders (the sanitizers') have no demo of their own.
@unittest.skipUnless(os.path.realpath(harness.BUILD_DIR) == os.path.realpath(os.path.join(harness.REPO, "build")),
                     "the demo always runs build/bramble-service")
class DemoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        harness.require_root("the demo (ip netns)")
        harness.require_tool("ip")

    def test_demo_finds_the_box_attaches_and_cleans_up(self):
        harness.service_binary()
        name = "bramble-demo-test-%s" % uuid.uuid4().hex[:8]
        port = harness.free_port()
        env = dict(os.environ, BRAMBLE_DEMO_SECONDS="2", BRAMBLE_DEMO_NETNS=name, BRAMBLE_DEMO_PORT=str(port))
        env.pop("SENTRY_DSN", None)
        result = subprocess.run(["bash", DEMO], env=env, capture_output=True, text=True,
                                timeout=60 + (60 if harness.SLOW_BUILD else 0))
        folder = re.search(r"working folder (/[^\s,]+)", result.stdout)
        if folder and os.path.basename(folder.group(1)).startswith("bramble-demo."):
            self.addCleanup(shutil.rmtree, folder.group(1), True)
        self.assertEqual(result.returncode, 0, result.stderr)

        lines = result.stdout.splitlines()
        # The box that discovery found, as its notice in the log says.
        found = lines[lines.index("Discovery found:") + 1]
        self.assertTrue(found.startswith("[Discover] remoteIp: 127.0.0.2, hostname: boxsim-127-0-0-2"), found)
        # The front-end was listening at start: the ready notice, then the box that discovery found.
        self.assertIn("The front-end received:", lines)
        received = lines[lines.index("The front-end received:") + 1:]
        received = received[:received.index("")]
        self.assertEqual(received, ["event TOPIC_PROGRAM_READY {}", 'event TOPIC_DEVICE_CHANGE {"new":1,"old":0}'])
        self.assertIn("GET /api/box_list answers:", lines)
        answer = json.loads(lines[lines.index("GET /api/box_list answers:") + 1])
        self.assertEqual((answer["code"], answer["msg"]), (200, "success"))
        box = answer["data"]["127.0.0.2"]
        self.assertEqual((box["manual"], box["online"], box["hostname"]), (False, True, "boxsim-127-0-0-2"))
        self.assertEqual([d["busid"] for d in box["usbList"]], ["1-1", "1-2", "2-1"])

        attach = next(i for i, line in enumerate(lines) if line.startswith("GET /api/attach?ip="))
        self.assertEqual(json.loads(lines[attach + 1]), {"code": 200, "data": {"result": 0}, "msg": "success"})
        ports = json.loads(lines[lines.index("GET /api/port answers:") + 1])
        self.assertEqual([(p["busid"], p["vid"], p["status"]) for p in ports["data"]], [("1-1", "0781", 6)])
        # The hints name the port that the attach got.
        port = ports["data"][0]["port"]
        self.assertIn("/api/detach?ip=127.0.0.2&busid=1-1&port=%s'" % port, result.stdout)
        self.assertIn("get-descriptor %d\n" % int(port), result.stdout)
        # The client's table shows the attached device, and its hints come first, before curl's.
        table = lines[lines.index("bramble devices prints:") + 1:]
        row = next(line for line in table if " 1-1 " in line)
        self.assertIn("attached here, port %d" % int(port), row)
        client = "ip netns exec %s %s --port %s " % (name, os.path.join(harness.REPO, "build", "bramble"),
                                                    env["BRAMBLE_DEMO_PORT"])
        hints = [line.strip() for line in lines[lines.index("Try, from another terminal (as root), with the "
                                                            "command-line client:") + 1:]]
        self.assertEqual(hints[:6], [client + "boxes", client + "devices", client + "attach 127.0.0.2 1-2",
                                     client + "detach 127.0.0.2 1-1", client + "release 127.0.0.2 2-1",
                                     client + "--help"])
        self.assertEqual(hints[6], "or with curl and the API's JSON:")

        self.assertIsNotNone(folder, result.stdout)
        self.assertRegex(harness.read_bytes(os.path.join(folder.group(1), harness.LOG_NAME)).decode(),
                         r"\tinfo\t\[Discover\] remoteIp: 127\.0\.0\.2, hostname: boxsim-127-0-0-2, ")

        self.assertNotIn(name, namespaces())


if __name__ == "__main__":
    unittest.main()
