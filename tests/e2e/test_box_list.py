"""GET /api/box_list with boxes the user added by address ("manualBox"), over real HTTP and TCP
against simulated boxes (tools/boxsim), and the box web API client as seen through it: the
overview and cloud requests, their headers, time-outs and bodies without end.

Meant to run inside a network namespace with only loopback (scripts/run-tests, scripts/netns-run),
as root: each box sits on its own 127.0.0.x address with its web API on port 80 and its control
port on 17979, where the service looks for them.
"""

import contextlib
import json
import os
import shutil
import time
import unittest

from boxsim_process import BoxSim
import harness
from harness import BUILD_DIR, ServiceTestCase, status_value
from vhci_process import VhciEmu

ENTRY_MEMBERS = ["hardware", "hostname", "manual", "online", "sn", "software", "usbList"]
SAMPLE_BUSIDS = ["1-1", "1-2", "2-1"]         # the devices of tools/boxsim/devices.sample.json
PASSWORD = "pw-e2e"                           # the service's box password in these tests
OVERVIEW = "/api/overview"
CLOUD = "/api/service/cloud/config"
TIMEOUT_TEXT = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"
BODY_LIMIT_TEXT = "answer body larger than 8388608 bytes"
LINE_LIMIT_TEXT = "header line too long"  # a chunk's size line beyond what the client reads
NO_TCP = "连接失败，设备网络异常"
NO_PORT = {"host": "", "busid": "", "port": "", "speed": "", "pid": "", "vid": "", "product": "", "status": 0}
HANG_GUARD = 12.0                             # well under the service's 20 s write time-out
ATTACHER = os.path.join(BUILD_DIR, "attacher")


def seconds(value):
    return int(value * 1000000000)


def log_messages(service):
    """The message part of each logger.log line ("time<TAB>level<TAB>message")."""
    return [line.split("\t", 2)[2] for line in service.log_lines() if line.count("\t") >= 2]


def box_object(number, **extra):
    """A box object whose names and serial number differ from box to box."""
    box = {"hostname": "web-%d" % number, "hardware": "HW-%d" % number, "software": "2.1.1%02d" % number,
           "password": PASSWORD, "cloud": {"enable": True, "server": "cloud.example.org", "username": "SN-%d" % number}}
    box.update(extra)
    return box


class BoxListCase(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.boxes = self.new_workdir(name="boxes")

    def start_with(self, manual, env=None, **config):
        config["manualBox"] = manual
        workdir = self.new_workdir(config=json.dumps(config))
        return self.start_service(workdir=workdir, env=dict({"BRAMBLE_BOX_PASSWORD": PASSWORD}, **(env or {})))

    def box(self, address, web=True, modes=(), faults=(), box=None, udp=False):
        options = (["--web"] if web else []) + (["--udp"] if udp else []) + list(faults)
        for mode in modes:
            options += ["--web-mode", mode]
        return BoxSim(self.boxes, address, faults=options, box=box)

    def box_list(self, service, timeout=30):
        """The data of a GET /api/box_list answer, after checking the envelope and each entry's
        member order."""
        answer = self.assertJsonAnswer(service.request("GET", "/api/box_list", timeout=timeout))
        self.assertEqual(answer.keys_in_order, ["code", "data", "msg"])
        self.assertEqual((answer["code"], answer["msg"]), (200, "success"))
        data = answer["data"]
        self.assertEqual(data.keys_in_order, sorted(data))
        for address, entry in data.items():
            self.assertEqual(entry.keys_in_order, ENTRY_MEMBERS, address)
        return data

    def assertEntry(self, entry, address, expected, busids):
        self.assertEqual({k: v for k, v in entry.items() if k != "usbList"}, expected)
        self.assertEqual([d["busid"] for d in entry["usbList"]], busids)
        self.assertEqual({d["host"] for d in entry["usbList"]}, {address} if busids else set())


class ManualBoxTest(BoxListCase):
    def test_no_boxes(self):
        service = self.start_service()
        status, _, body = service.request("GET", "/api/box_list")
        self.assertEqual((status, body), (200, b'{"code":200,"data":{},"msg":"success"}'))

    def test_each_kind_of_manual_box(self):
        def entry(number, online=False, sn="", from_overview=True):
            return {"hardware": "HW-%d" % number if from_overview else "",
                    "hostname": "", "manual": True, "online": online, "sn": sn,
                    "software": "2.1.1%02d" % number if from_overview else ""}

        def refused(address):
            return 'remoteIp: %s get overview: Get "http://%s/api/overview": ' % (address, address)

        # (case, address, box options, expected entry less usbList (None: left out),
        #  bus ids listed, log message or message start about this box)
        cases = [
            ("up", "127.0.0.2", dict(box=box_object(2)),
             entry(2, online=True, sn="SN-2"), SAMPLE_BUSIDS, None),
            ("cloud answers HTTP 404", "127.0.0.3", dict(box=box_object(3), modes=[CLOUD + "=http:404"]),
             entry(3), SAMPLE_BUSIDS, "remoteIp: 127.0.0.3 get cloud: http request fail, code: 404"),
            ("cloud answers code 500", "127.0.0.4", dict(box=box_object(4), modes=[CLOUD + "=code:500:busy"]),
             entry(4), SAMPLE_BUSIDS, "remoteIp: 127.0.0.4 get cloud: 设备异常, 错误：busy"),
            ("cloud data not an object", "127.0.0.5", dict(box=box_object(5), modes=[CLOUD + "=notobject"]),
             entry(5), SAMPLE_BUSIDS, "remoteIp: 127.0.0.5 get cloud: cloud settings are not a JSON object"),
            ("cloud refuses the password", "127.0.0.6", dict(box=box_object(6, password="admin")),
             entry(6), SAMPLE_BUSIDS, "remoteIp: 127.0.0.6 get cloud: 设备异常, 错误：password error"),
            ("overview answers HTTP 404", "127.0.0.7", dict(box=box_object(7), modes=[OVERVIEW + "=http:404"]),
             entry(7, from_overview=False), SAMPLE_BUSIDS,
             "remoteIp: 127.0.0.7 get overview: http request fail, code: 404"),
            ("control port closes at once", "127.0.0.8", dict(box=box_object(8), faults=["--close-early"]),
             None, None, "remoteIp: 127.0.0.8 box_list: "),
            ("nothing listening", "127.0.0.9", None,
             entry(9, from_overview=False), [], refused("127.0.0.9")),
            ("control port without web API", "127.0.0.10", dict(web=False, box=box_object(10)),
             entry(10, from_overview=False), [], refused("127.0.0.10")),
        ]
        with contextlib.ExitStack() as stack:
            for _, address, options, _, _, _ in cases:
                if options is not None:
                    stack.enter_context(self.box(address, **options))
            service = self.start_with([address for _, address, _, _, _, _ in cases])
            data = self.box_list(service)
        messages = log_messages(service)
        self.assertEqual(sorted(data), sorted(address for _, address, _, expected, _, _ in cases if expected))
        for name, address, _, expected, busids, message in cases:
            with self.subTest(name, address=address):
                about = [m for m in messages if m.startswith("remoteIp: %s " % address)]
                if message is None:
                    self.assertEqual(about, [])
                else:
                    self.assertEqual(len(about), 1, about)
                    self.assertTrue(about[0].startswith(message), about)
                if expected is None:
                    self.assertNotIn(address, data)
                    continue
                self.assertEntry(data[address], address, expected, busids)
        # The TCP test to port 80 fails for the last two boxes only, and is logged without the address.
        self.assertEqual(messages.count(NO_TCP), 2)

    def test_client_headers_of_the_overview_and_cloud_requests(self):
        with self.box("127.0.0.2", box=box_object(2)) as box:
            service = self.start_with(["127.0.0.2"])
            self.assertTrue(self.box_list(service)["127.0.0.2"]["online"])
            events = box.log()
        requests = [e for e in events if e["event"] == "web_request" and e["complete"]]
        self.assertEqual([(e["method"], e["path"]) for e in requests], [("GET", OVERVIEW), ("GET", CLOUD)])
        overview, cloud = (e["headers"] for e in requests)
        self.assertIn(["Host", "127.0.0.2"], overview)
        self.assertIn(["Connection", "close"], overview)
        self.assertNotIn("password", [name.lower() for name, _ in overview])
        # The cloud request carries the same headers and exactly one more, in canonical spelling.
        self.assertEqual(sorted(cloud), sorted(overview + [["Password", PASSWORD]]))

    def test_hanging_web_api_times_out_and_the_answer_still_arrives(self):
        # (connectTimeout in seconds, path that hangs on each box)
        cases = [
            (1, [OVERVIEW]),
            (3, [OVERVIEW, OVERVIEW, CLOUD, CLOUD]),
        ]
        for timeout, paths in cases:
            addresses = ["127.0.0.%d" % (2 + i) for i in range(len(paths))]
            with self.subTest(timeout=timeout, boxes=len(paths)), contextlib.ExitStack() as stack:
                for number, (address, path) in enumerate(zip(addresses, paths), start=2):
                    stack.enter_context(self.box(address, box=box_object(number), modes=[path + "=hang"]))
                service = self.start_with(addresses, connectTimeout=seconds(timeout))
                started = time.monotonic()
                data = self.box_list(service, timeout=HANG_GUARD + 10)
                took = time.monotonic() - started
                service.stop()
                self.assertGreaterEqual(took, timeout - 0.1)  # the time-out, not something else, ended it
                self.assertLess(took, HANG_GUARD)
                messages = log_messages(service)
                self.assertEqual(sorted(data), addresses)
                for number, (address, path) in enumerate(zip(addresses, paths), start=2):
                    what = "overview" if path == OVERVIEW else "cloud"
                    self.assertEntry(data[address], address, {
                        "hardware": "HW-%d" % number if path == CLOUD else "", "hostname": "", "manual": True,
                        "online": False, "sn": "", "software": "2.1.1%02d" % number if path == CLOUD else ""},
                        SAMPLE_BUSIDS)
                    start = 'remoteIp: %s get %s: Get "http://%s%s": ' % (address, what, address, path)
                    [message] = [m for m in messages if m.startswith(start)]
                    self.assertEqual(message, start + TIMEOUT_TEXT)

    def test_endless_overview_body_is_cut_at_the_limit(self):
        address = "127.0.0.2"
        limit = 64 * 1024  # kB
        for mode, text in [("endless", BODY_LIMIT_TEXT), ("endless:chunked", BODY_LIMIT_TEXT),
                           ("endless:length", BODY_LIMIT_TEXT), ("endless:extension", LINE_LIMIT_TEXT)]:
            expected = 'remoteIp: %s get overview: Get "http://%s/api/overview": %s' % (address, address, text)
            with self.subTest(mode=mode), self.box(address, modes=[OVERVIEW + "=" + mode]):
                # A long time-out, so that only the body limit can end the overview request early.
                service = self.start_with([address], connectTimeout=seconds(20))
                pid = service.process.pid
                before = status_value(pid, "VmRSS")
                for _ in range(2):
                    data = self.box_list(service, timeout=60)
                    self.assertEqual(list(data), [address])
                    self.assertEqual((data[address]["online"], data[address]["hardware"]), (False, ""))
                self.assertTrue(service.running())
                peak, after = status_value(pid, "VmHWM"), status_value(pid, "VmRSS")
                service.stop()
                self.assertEqual(log_messages(service).count(expected), 2, log_messages(service))
                # The sanitizer build keeps freed memory in quarantine, so its resident size says
                # nothing about what the client holds; the error above still shows the cap at work.
                if not harness.SLOW_BUILD:
                    self.assertLess(after - before, limit)
                    self.assertLess(peak - before, limit)


class DiscoveredManualBoxTest(BoxListCase):
    def test_manual_box_that_is_also_discovered(self):
        ping = {"hostname": "ping-2", "hardware": "HW-2", "software": "2.1.110", "token": "t2"}
        only_discovered = {"hostname": "ping-3", "hardware": "HW-3", "software": "2.1.112", "token": "t3"}
        no_web = {"hostname": "ping-4", "hardware": "HW-4", "software": "2.1.110", "token": "t4"}
        with self.box("127.0.0.2", udp=True, box=box_object(2, software="2.1.106", ping=ping)) as manual, \
                self.box("127.0.0.3", udp=True, box=box_object(3, ping=only_discovered)) as discovered, \
                self.box("127.0.0.4", udp=True, web=False, box=box_object(4, ping=no_web)) as unreachable:
            service = self.start_with(["127.0.0.2", "127.0.0.4"])
            for box in (manual, discovered, unreachable):
                box.wait_event(lambda e: e["event"] == "udp_received" and e.get("command") == "Ping")
            deadline = time.monotonic() + 20
            while "udp finished" not in log_messages(service) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertIn("udp finished", log_messages(service))
            data = self.box_list(service)
        self.assertEqual(sorted(data), ["127.0.0.2", "127.0.0.3", "127.0.0.4"])
        # Listed once, as a manual box: names and software from its overview, host name from discovery.
        self.assertEntry(data["127.0.0.2"], "127.0.0.2", {
            "hardware": "HW-2", "hostname": "ping-2", "manual": True, "online": True, "sn": "SN-2",
            "software": "2.1.106"}, SAMPLE_BUSIDS)
        # A box only discovered takes its software from the discovery answer.
        entry = data["127.0.0.3"]
        self.assertEqual((entry["manual"], entry["online"], entry["hostname"], entry["hardware"], entry["software"]),
                         (False, True, "ping-3", "HW-3", "2.1.112"))
        self.assertEqual([d["busid"] for d in entry["usbList"]], SAMPLE_BUSIDS)
        # Discovered, but port 80 is closed: the manual entry stays, offline and without host name.
        self.assertEntry(data["127.0.0.4"], "127.0.0.4", {
            "hardware": "", "hostname": "", "manual": True, "online": False, "sn": "", "software": ""}, [])


class PortDataTest(BoxListCase):
    def test_attached_devices_show_their_ports(self):
        harness.require_file(ATTACHER, "attacher in the build")
        address = "127.0.0.3"
        # 1-2 is attached by the start-up sweep of the auto-connect list, 1-1 by a request.
        config = {"manualBox": [address], "autoConnectList": [address + ":1-2"],
                  "autoDisconnectList": [address + ":2-1"]}
        work = self.new_workdir(config=json.dumps(config))
        shutil.copy(ATTACHER, os.path.join(work, "attacher"))
        with VhciEmu(work) as emulator, self.box(address, box=box_object(3)):
            service = self.start_service(workdir=work, env={"BRAMBLE_VHCI_SOCKET": emulator.socket,
                                                            "BRAMBLE_BOX_PASSWORD": PASSWORD})
            deadline = time.monotonic() + 30
            while "auto connect success, IP:%s" % address not in log_messages(service) and time.monotonic() < deadline:
                time.sleep(0.1)
            status, _, body = service.request("GET", "/api/attach?ip=%s&busid=1-1" % address, timeout=60)
            self.assertEqual((status, json.loads(body)["code"]), (200, 200), body)
            ports = {p["busid"]: p for p in json.loads(service.request("GET", "/api/port")[2])["data"]}
            data = self.box_list(service)
        self.assertEqual(sorted(ports), ["1-1", "1-2"])
        self.assertNotEqual(ports["1-1"]["port"], ports["1-2"]["port"])
        devices = {d["busid"]: d for d in data[address]["usbList"]}
        self.assertEqual(sorted(devices), SAMPLE_BUSIDS)
        for busid, vid, pid in (("1-1", "0781", "5567"), ("1-2", "046d", "c31c")):
            with self.subTest(busid=busid):
                port_data = devices[busid]["portData"]
                self.assertEqual(list(port_data.keys()), list(NO_PORT))
                self.assertEqual(port_data, ports[busid])
                self.assertEqual((port_data["host"], port_data["vid"], port_data["pid"], port_data["status"]),
                                 (address, vid, pid, 6))
                self.assertRegex(port_data["port"], r"^\d\d$")
        self.assertEqual(devices["2-1"]["portData"], NO_PORT)
        self.assertEqual({b: (d["autoConnect"], d["autoDisconnect"]) for b, d in devices.items()},
                         {"1-1": (False, False), "1-2": (True, False), "2-1": (False, True)})
        # The attached ports were read: no driver complaint from this request.
        self.assertFalse([m for m in log_messages(service) if m.startswith("获取已链接设备出现问题")])

if __name__ == "__main__":
    unittest.main()
