"""Keeping wanted devices attached (-reconnect), on Linux with the service, the driver emulator,
the attacher and the box simulator.

The scenarios that cut a box off and wait for the service to act take a minute or more each, so
they run side by side, each in a LAN of its own (tests/e2e/lan.py): the service in one namespace,
each box in another behind a veth whose link the test can take down. setUpClass runs them all at
once and records what happened; the tests check the records."""

import concurrent.futures
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

import harness
import lan
from boxsim_process import BoxSim
from harness import BUILD_DIR, ServiceTestCase
from usbip_wire import import_request
from vhci_process import VhciEmu

ATTACHER = os.path.join(BUILD_DIR, "attacher")
SUCCESS = {"code": 200, "data": {"result": 0}, "msg": "success"}
BOX_PORT = 17979


def keepalive_timer_seconds(box):
    """Seconds left on the keep-alive timer of the established connection to the box's USB/IP port,
    as the system shows it (None when that connection has no keep-alive timer)."""
    shown = subprocess.run(["ss", "-tnoH", "state", "established", "dst", "%s:%d" % (box, BOX_PORT)],
                           capture_output=True, text=True, check=True).stdout
    timer = re.search(r"timer:\(keepalive,(?:(\d+)min)?(?:(\d+)(?:\.\d+)?sec)?(?:(\d+)ms)?", shown)
    if not timer:
        return None
    minutes, seconds, millis = (int(part or 0) for part in timer.groups())
    return minutes * 60 + seconds + millis / 1000


class ReconnectKeepAliveTest(ServiceTestCase):
    box = "127.0.0.3"

    def test_box_connections_keep_alive_as_if_the_setting_were_30_only_with_reconnect(self):
        # options, KEEPALIVE_TIMEOUT (None: unset), the bounds of the timer's first wait in seconds
        cases = [
            (["-reconnect"], None, 1, 15),           # as if 30: half of it before the first probe
            ([], None, 3600, 7200),                  # the system's two hours
            (["-reconnect"], "100", 16, 50),         # a setting that is there wins
            (["-reconnect=false"], None, 3600, 7200),
        ]
        for args, setting, low, high in cases:
            with self.subTest(args=args, setting=setting):
                work = self.new_workdir()
                shutil.copy(ATTACHER, os.path.join(work, "attacher"))
                with VhciEmu(work) as emulator, BoxSim(work, self.box, None, []):
                    service = self.start_service(args=args, workdir=work,
                                                 env={"BRAMBLE_VHCI_SOCKET": emulator.socket,
                                                      "KEEPALIVE_TIMEOUT": setting})
                    status, _, body = service.request("GET", "/api/attach?ip=%s&busid=1-1" % self.box, timeout=60)
                    self.assertEqual((status, json.loads(body)), (200, SUCCESS))
                    seconds = keepalive_timer_seconds(self.box)
                    self.assertIsNotNone(seconds)
                    self.assertTrue(low <= seconds <= high, "keep-alive timer at %s s" % seconds)
                    service.stop()


# How long the link of the link-down scenario stays down, and how long a box that came back is
# watched for imports it should never receive.
OUTAGE = 60.0
QUIET = 60.0
# The box simulator frees the device of a connection that stays silent this long plus 3 s.
BOX_KEEPALIVE = "5"
# Waits that are only there to stop a hang.
HANG = 150.0


class Stage:
    """A LAN of its own with the driver emulator and box namespaces, where bramble-service is
    started (run_service) and boxes are started and killed by the scenario."""

    def __init__(self, scratch, name, boxes=1):
        self.name = name
        self.boxes_wanted = boxes
        self.work = os.path.join(scratch, name)
        os.mkdir(self.work)
        self.sims = {}
        self.service = None
        self.emulator = None

    def __enter__(self):
        self.net = lan.Lan(networks=1, boxes=[1] * self.boxes_wanted).__enter__()
        try:
            shutil.copy(ATTACHER, os.path.join(self.work, "attacher"))
            self.emulator = VhciEmu(self.work).__enter__()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for sim in self.sims.values():
            sim.__exit__(None, None, None)
        if self.service:
            self.service.stop()
        if self.emulator:
            self.emulator.__exit__(None, None, None)
        self.net.close()

    def run_service(self, args=("-reconnect",), config=None):
        if config is not None:
            with open(os.path.join(self.work, harness.CONFIG_NAME), "w") as f:
                json.dump(config, f)
        self.service = harness.Service(self.work, args=args, env={"BRAMBLE_VHCI_SOCKET": self.emulator.socket},
                                       command_prefix=lan.exec_prefix(self.net.service.ns))
        self.service.start()
        with lan.inside(self.net.service.ns):
            self.service.wait_ready()

    def address(self, index=0):
        return self.net.boxes[index].address

    def key(self, index=0, busid="1-1"):
        return "%s:%s" % (self.address(index), busid)

    def start_box(self, index=0):
        """Starts the box simulator of box index (answering discovery, freeing the devices of
        vanished clients) and returns it."""
        box = self.net.boxes[index]
        sim = BoxSim(self.work, box.address, None, ["--udp", "--keepalive", BOX_KEEPALIVE], netns=box.ns)
        self.sims[index] = sim.__enter__()
        return sim

    def kill_box(self, index=0):
        """Kills the box's simulator as a crash or a power cut would."""
        sim = self.sims.pop(index)
        sim.process.send_signal(signal.SIGKILL)
        sim.process.wait()
        sim.__exit__(None, None, None)

    def get(self, path, timeout=harness.REQUEST_TIMEOUT):
        with lan.inside(self.net.service.ns):
            status, _, body = self.service.request("GET", path, timeout=timeout)
        if status != 200:
            raise AssertionError("%s: HTTP %d %r" % (path, status, body))
        return json.loads(body)

    def attach(self, index=0, busid="1-1"):
        answer = self.get("/api/attach?ip=%s&busid=%s" % (self.address(index), busid), timeout=60)
        if answer != SUCCESS:
            raise AssertionError("attach: %r" % answer)

    def ports(self):
        """The attached ports as (host, busid, port)."""
        data = self.get("/api/port")["data"] or []
        return [(p["host"], p["busid"], p["port"]) for p in data]

    def has_port(self, index=0, busid="1-1"):
        return any(host == self.address(index) and b == busid for host, b, _ in self.ports())

    def wanted(self):
        return {entry["key"]: entry for entry in self.get("/api/reconnect")["data"] or []}

    def wait(self, what, predicate, timeout=HANG, step=0.1):
        """Seconds until predicate holds; AssertionError after timeout."""
        start = time.monotonic()
        while not predicate():
            if time.monotonic() - start > timeout:
                raise AssertionError("%s: not %s after %g s" % (self.name, what, timeout))
            if not self.service.running():
                raise AssertionError("%s: the service ended: %r" % (self.name, self.service.stderr()))
            time.sleep(step)
        return time.monotonic() - start

    def reconnect_lines(self):
        """The keeper's messages of a device lost or attached, in order."""
        return [line.split("\t")[2] for line in self.service.log_text().splitlines()
                if "\t[reconnect] lost" in line or "\t[reconnect] attached" in line]


def import_statuses(sim):
    """The status of every import the box answered, in order."""
    return [e.get("status") for e in sim.log() if e.get("event") == "import"]


def scenario_restart(scratch):
    with Stage(scratch, "restart") as stage:
        stage.run_service()
        stage.start_box()
        stage.attach()
        stage.kill_box()
        unplugged = stage.wait("unplugged", lambda: not stage.has_port())
        waiting = stage.wanted()[stage.key()]
        stage.start_box()
        back = stage.wait("attached again", stage.has_port)
        stage.wait("logged", lambda: len(stage.reconnect_lines()) >= 2)
        return {"unplugged": unplugged, "back": back, "waiting": waiting, "after": stage.wanted(),
                "lines": stage.reconnect_lines(), "key": stage.key()}


def scenario_link_down(scratch):
    with Stage(scratch, "link") as stage:
        stage.run_service()
        stage.start_box()
        stage.attach()
        # The box's port leaves the switch: both ends keep their links up and every packet between
        # them is lost, as on a network that fell silent.
        switch, port, bridge = stage.net.switch, "b1", stage.net.networks[0].bridge
        down_at = time.monotonic()
        lan.ip("-n", switch, "link", "set", port, "nomaster")
        noticed = stage.wait("the loss noticed", lambda: not stage.has_port(), timeout=OUTAGE)
        time.sleep(max(0.0, OUTAGE - (time.monotonic() - down_at)))
        lan.ip("-n", switch, "link", "set", port, "master", bridge)
        back = stage.wait("attached again", stage.has_port)
        stage.wait("logged", lambda: len(stage.reconnect_lines()) >= 2)
        return {"noticed": noticed, "back": back, "lines": stage.reconnect_lines(), "key": stage.key()}


def scenario_let_go(scratch):
    """Box 0: detached by the user, then restarted. Box 1: lost, detached by the user while it
    waits to be attached again, then restarted. Neither may receive an import afterwards."""
    with Stage(scratch, "letgo", boxes=2) as stage:
        stage.run_service()
        for index in (0, 1):
            stage.start_box(index)
            stage.attach(index)
        ports = {host: port for host, _, port in stage.ports()}
        detach = "/api/detach?ip=%s&busid=1-1&port=%s"
        detached = stage.get(detach % (stage.address(0), ports[stage.address(0)]))
        stage.kill_box(1)
        stage.wait("box 1's port unplugged", lambda: not stage.has_port(1))
        stage.get(detach % (stage.address(1), ports[stage.address(1)]))
        stage.kill_box(0)
        sims = [stage.start_box(0), stage.start_box(1)]
        time.sleep(QUIET)
        return {"detached": detached, "imports": [import_statuses(sim) for sim in sims],
                "answer": stage.get("/api/reconnect"), "ports": stage.ports()}


def scenario_busy(scratch):
    """The auto-connect entry's device is in use by another computer when the service starts."""
    with Stage(scratch, "busy") as stage:
        sim = stage.start_box()
        with lan.inside(stage.net.service.ns):
            holder = socket.create_connection((stage.address(), BOX_PORT), timeout=10)
        try:
            holder.sendall(import_request("1-1"))
            holder.recv(8)
            stage.run_service(config={"autoConnectList": [stage.key()]})
            config_path = os.path.join(stage.work, harness.CONFIG_NAME)
            config_at_start = harness.read_bytes(config_path)
            stage.wait("refused", lambda: stage.wanted().get(stage.key(), {}).get("attempts", 0) >= 1)
            refused = stage.wanted()[stage.key()]
        finally:
            holder.close()
        back = stage.wait("attached", stage.has_port)
        stage.wait("shown attached", lambda: stage.wanted()[stage.key()]["state"] == "attached")
        return {"refused": refused, "back": back, "imports": import_statuses(sim), "after": stage.wanted(),
                "config": (config_at_start, harness.read_bytes(config_path))}


def scenario_box_off_at_start(scratch):
    """The auto-connect entry's box is off when the service starts, and is switched on once the
    attempts are 30 s apart."""
    with Stage(scratch, "off-at-start") as stage:
        stage.run_service(config={"autoConnectList": [stage.key()]})
        stage.wait("waiting 30 s between attempts",
                   lambda: stage.wanted().get(stage.key(), {}).get("nextAttemptInMs", 0) > 25000)
        scheduled = stage.wanted()[stage.key()]["nextAttemptInMs"] / 1000.0
        stage.start_box()
        back = stage.wait("attached", stage.has_port)
        stage.wait("logged", stage.reconnect_lines)
        return {"scheduled": scheduled, "back": back, "lines": stage.reconnect_lines(), "key": stage.key()}


def scenario_off(scratch):
    with Stage(scratch, "off") as stage:
        stage.run_service(args=())
        stage.start_box()
        stage.attach()
        stage.kill_box()
        sim = stage.start_box()
        time.sleep(20.0)
        return {"ports": stage.ports(), "imports": import_statuses(sim), "answer": stage.get("/api/reconnect"),
                "lines": stage.reconnect_lines(), "address": stage.address()}


SCENARIOS = {"restart": scenario_restart, "link": scenario_link_down, "letgo": scenario_let_go,
             "busy": scenario_busy, "offatstart": scenario_box_off_at_start, "off": scenario_off}


class ReconnectTest(unittest.TestCase):
    """What the scenarios recorded. Each scenario runs on a thread of its own, all at once."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = harness.make_scratch_dir("bramble-reconnect-")
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(SCENARIOS))
        cls.futures = {name: pool.submit(run, cls.scratch) for name, run in SCENARIOS.items()}
        pool.shutdown(wait=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def record(self, name):
        return self.futures[name].result()

    def test_a_box_killed_and_started_again_has_its_port_unplugged_and_its_device_attached_again(self):
        r = self.record("restart")
        self.assertLessEqual(r["unplugged"], 2.0)
        self.assertLessEqual(r["back"], 3.0)
        self.assertEqual((r["waiting"]["state"], r["waiting"]["lastError"]),
                         ("waiting", "the box closed the connection"))
        self.assertEqual(r["after"], {r["key"]: {"key": r["key"], "state": "attached", "attempts": 0,
                                                 "lastError": "", "nextAttemptInMs": None}})
        self.assertEqual(r["lines"], ["[reconnect] lost %s: the box closed the connection" % r["key"],
                                      "[reconnect] attached %s" % r["key"]])

    def test_a_link_down_for_a_minute_is_noticed_and_the_device_comes_back_once_it_is_up(self):
        r = self.record("link")
        self.assertLessEqual(r["noticed"], 45.0)
        self.assertLessEqual(r["back"], 35.0)
        self.assertEqual(r["lines"], ["[reconnect] lost %s: the connection to the box fell silent" % r["key"],
                                      "[reconnect] attached %s" % r["key"]])

    def test_a_device_the_user_detached_is_never_imported_again(self):
        r = self.record("letgo")
        self.assertEqual(r["detached"], SUCCESS)
        self.assertEqual(r["imports"], [[], []])
        self.assertEqual(r["answer"], {"code": 200, "data": None, "msg": "success"})
        self.assertEqual(r["ports"], [])

    def test_a_device_in_use_elsewhere_is_tried_every_30_s_and_attached_once_freed(self):
        r = self.record("busy")
        self.assertEqual(r["refused"]["state"], "waiting")
        self.assertEqual(r["refused"]["lastError"], "1007 already used bus id: 1-1")
        self.assertGreater(r["refused"]["nextAttemptInMs"], 20000)
        # The holder's import, the start-up attempt refused, then the next 30 s attempt.
        self.assertEqual(r["imports"], [0, 2, 0])
        self.assertLessEqual(r["back"], r["refused"]["nextAttemptInMs"] / 1000.0 + 5.0)
        self.assertEqual(list(r["after"].values())[0]["state"], "attached")
        before, after = r["config"]
        self.assertEqual(after, before, "keeping a device attached leaves the configuration file as it is")

    def test_an_auto_connect_entry_whose_box_is_off_is_attached_once_discovery_hears_the_box(self):
        r = self.record("offatstart")
        # Before the scheduled attempt: discovery, every 13 s, heard from the box.
        self.assertLess(r["back"], r["scheduled"] - 1.0)
        self.assertEqual(r["lines"], ["[reconnect] attached %s" % r["key"]])

    def test_without_the_option_a_lost_device_stays_lost(self):
        r = self.record("off")
        self.assertEqual(r["answer"], {"code": 404, "msg": "reconnect is off"})
        self.assertEqual([(host, busid) for host, busid, _ in r["ports"]], [(r["address"], "1-1")])
        self.assertEqual(r["imports"], [])
        self.assertEqual(r["lines"], [])


if __name__ == "__main__":
    unittest.main()
