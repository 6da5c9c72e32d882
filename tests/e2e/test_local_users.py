"""Who may change what: the service runs as root, with the box simulator and the driver emulator,
and is called by real local accounts that the suite makes (useradd, groupadd) and runs as
(setpriv), then removes again. The kernel tells the service who owns each connection; nothing
the request says counts."""

import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import time
import unittest

import api_description
from boxsim_process import BoxSim
from harness import BUILD_DIR, CONFIG_NAME, REQUEST_TIMEOUT, ServiceTestCase, read_bytes, require_file, \
    require_root, require_tool
from vhci_process import VhciEmu

CLIENT = os.path.join(BUILD_DIR, "bramble")
ATTACHER = os.path.join(BUILD_DIR, "attacher")
BOX = "127.0.0.3"
SUCCESS = {"code": 200, "data": {"result": 0}, "msg": "success"}
GROUP = "bramble"
TAG = "bt%d" % (os.getpid() % 100000)
OTHER_GROUP = TAG + "grp"


def refusal(group):
    return {"code": 403, "msg": "forbidden: only root and members of the group %s may change devices or settings" % group}


# Each change route, with a request that would change something were it let through: an attach, a
# detach and a release of the device the test attached as root, a box added and one removed, a
# device's marks and a setting.
CHANGES = [
    ("GET", "/api/attach?ip=%s&busid=1-2" % BOX, None, None, "device %s:1-2" % BOX),
    ("GET", "/api/detach?ip=%s&busid=1-1&port={port}" % BOX, None, None, "device %s:1-1 port {port}" % BOX),
    ("GET", "/api/force_detach?ip=%s&busid=1-1" % BOX, None, None, "device %s:1-1" % BOX),
    ("POST", "/api/add_ip", "application/json", json.dumps({"remoteIp": BOX}), "box " + BOX),
    ("POST", "/api/del_ip", "application/x-www-form-urlencoded", "remoteIp=127.0.0.9", "box 127.0.0.9"),
    ("POST", "/api/set_device_auto", "application/json",
     json.dumps({"remoteIp": BOX, "busid": "1-1", "autoConnect": True}),
     "device %s:1-1 autoConnect=true autoDisconnect=" % BOX),
    ("POST", "/api/config", "application/json", json.dumps({"autoStart": True}), "settings autoStart"),
]

# Headers and parameters that claim another user: none of them may count.
CLAIMS = {"X-Remote-User": "root", "X-Forwarded-User": "root", "Remote-User": "root",
          "Authorization": "Basic cm9vdDpyb290", "From": "root@localhost", "X-Uid": "0"}

# Runs one request and prints [status, body]: started as another user by setpriv.
CALL = r"""
import http.client, json, sys
method, port, path, body, headers = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], json.loads(sys.argv[5])
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=float(sys.argv[6]))
connection.request(method, path, body=body.encode() if body else None, headers=headers)
answer = connection.getresponse()
body = answer.read().decode("utf-8", "replace")
sys.stdout.write(json.dumps([answer.status, {k.lower(): v for k, v in answer.getheaders()}, body]))
"""


def run(*command):
    subprocess.run(command, check=True, capture_output=True, text=True)


class Accounts:
    """Local accounts made for the suite and removed after it; the group bramble too when the
    system had none."""

    def __init__(self):
        self.users = []
        self.groups = []

    def group(self, name):
        if subprocess.run(["getent", "group", name], capture_output=True).returncode != 0:
            run("groupadd", name)
            self.groups.append(name)

    def user(self, suffix, groups=()):
        name = TAG + suffix
        subprocess.run(["userdel", name], capture_output=True)
        run("useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name)
        self.users.append(name)
        for group in groups:
            run("gpasswd", "-a", name, group)
        return name

    def remove(self):
        for name in self.users:
            subprocess.run(["userdel", name], capture_output=True)
        for name in self.groups:
            subprocess.run(["groupdel", name], capture_output=True)


def as_user(user, command, timeout):
    entry = pwd.getpwnam(user)
    return subprocess.run(["setpriv", "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid, "--init-groups",
                           "--", *command], capture_output=True, text=True, timeout=timeout, cwd="/")


class LocalUsersTest(ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_root("make local accounts")
        for tool in ("useradd", "userdel", "groupadd", "groupdel", "gpasswd", "setpriv", "getent"):
            require_tool(tool)
        require_file(CLIENT, "bramble client in the build")
        cls.accounts = Accounts()
        try:
            cls.accounts.group(GROUP)
            cls.accounts.group(OTHER_GROUP)
            cls.member = cls.accounts.user("m", [GROUP])
            cls.outsider = cls.accounts.user("o")
            cls.other_member = cls.accounts.user("x", [OTHER_GROUP])
        except Exception:
            cls.accounts.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.accounts.remove()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.work = self.new_workdir(config=json.dumps({"manualBox": ["127.0.0.9"]}))
        shutil.copy(ATTACHER, os.path.join(self.work, "attacher"))
        self.emulator = VhciEmu(self.work).__enter__()
        self.addCleanup(self.emulator.__exit__, None, None, None)
        self.box = BoxSim(self.work, BOX, None, ["--web"])
        self.box.__enter__()
        self.addCleanup(self.box.__exit__, None, None, None)

    def start(self, args=()):
        return self.start_service(args=args, workdir=self.work, env={"BRAMBLE_VHCI_SOCKET": self.emulator.socket})

    def call(self, service, user, method, path, content_type=None, body=None, headers=None):
        """(HTTP status, decoded answer) of a request sent by user (None: root, this process)."""
        headers = dict(headers or {})
        if content_type:
            headers["Content-Type"] = content_type
        if user is None:
            status, _, answer = service.request(method, path, headers=headers, body=body, timeout=60)
            return status, json.loads(answer.decode("utf-8"))
        done = as_user(user, [sys.executable, "-c", CALL, method, str(service.port), path, body or "",
                              json.dumps(headers), "60"], timeout=90)
        self.assertEqual(done.returncode, 0, done.stderr)
        status, answer_headers, answer = json.loads(done.stdout)
        api_description.check_answer(method, path, status, answer_headers, answer.encode("utf-8"))
        return status, json.loads(answer)

    def uid(self, user):
        return pwd.getpwnam(user).pw_uid

    def box_requests(self):
        """The import (0x8003) and release (0x8006) requests the simulator has seen so far."""
        return [e for e in self.box.log() if e.get("event") == "request" and e.get("command") in ("0x8003", "0x8006")]

    def audit_lines(self, service):
        path = service.path("audit.log")
        return read_bytes(path).decode("utf-8").splitlines() if os.path.exists(path) else []

    def wait_audit(self, service, ending):
        deadline = time.monotonic() + REQUEST_TIMEOUT
        while time.monotonic() < deadline:
            found = [line for line in self.audit_lines(service) if line.endswith(ending)]
            if found:
                return found
            time.sleep(0.05)
        self.fail("no audit line ending %r in %s" % (ending, self.audit_lines(service)))

    def attach_as_root(self, service):
        self.assertEqual(self.call(service, None, "GET", "/api/attach?ip=%s&busid=1-1" % BOX), (200, SUCCESS))
        [port] = self.call(service, None, "GET", "/api/port")[1]["data"]
        return port["port"]

    def test_an_outsider_is_refused_every_change_and_nothing_changes(self):
        service = self.start()
        port = self.attach_as_root(service)
        config_before = read_bytes(service.path(CONFIG_NAME))
        ports_before = self.call(service, None, "GET", "/api/port")
        requests_before = self.box_requests()
        for method, path, content_type, body, subject in CHANGES:
            path, subject = path.format(port=port), subject.format(port=port)
            for claims in ({}, CLAIMS):
                with self.subTest(path=path, claims=bool(claims)):
                    target = path + ("&user=root&uid=0" if claims and "?" in path else "")
                    self.assertEqual(self.call(service, self.outsider, method, target, content_type, body, claims),
                                     (403, refusal(GROUP)))
            [line] = self.wait_audit(service, "%s %s %s by uid %d (%s): refused"
                                     % (method, path.split("?")[0], subject, self.uid(self.outsider), self.outsider))[:1]
            self.assertIn("\twarn\t[access] ", line)
        self.assertEqual(read_bytes(service.path(CONFIG_NAME)), config_before)
        self.assertEqual(self.call(service, None, "GET", "/api/port"), ports_before)
        self.assertEqual(self.box_requests(), requests_before)

    def test_root_and_a_member_may_change(self):
        service = self.start()
        port = self.attach_as_root(service)
        self.wait_audit(service, "GET /api/attach device %s:1-1 by uid 0 (root): done, code 200" % BOX)
        for method, path, content_type, body, subject in CHANGES:
            path, subject = path.format(port=port), subject.format(port=port)
            with self.subTest(path=path):
                status, answer = self.call(service, self.member, method, path, content_type, body)
                self.assertEqual(status, 200)
                self.assertNotEqual(answer, refusal(GROUP))
                self.wait_audit(service, "%s %s %s by uid %d (%s): done, code %d"
                                % (method, path.split("?")[0], subject, self.uid(self.member), self.member, answer["code"]))
        saved = json.loads(read_bytes(service.path(CONFIG_NAME)))
        self.assertEqual((saved["autoStart"], saved["autoConnectList"]), (True, [BOX + ":1-1"]))
        self.assertIn("0x8003", [e["command"] for e in self.box_requests()])

    def test_reads_are_open_to_everyone(self):
        service = self.start()
        for path in ("/api/box_list", "/api/port", "/api/config", "/api/reconnect"):
            with self.subTest(path=path):
                self.assertEqual(self.call(service, self.outsider, "GET", path),
                                 self.call(service, None, "GET", path))
        self.assertEqual(self.call(service, self.outsider, "GET", "/api/whoami"),
                         (200, {"code": 200, "data": {"user": self.outsider, "uid": self.uid(self.outsider),
                                                      "mayChange": False, "group": GROUP}, "msg": "success"}))
        for user, may in ((None, True), (self.member, True)):
            data = self.call(service, user, "GET", "/api/whoami")[1]["data"]
            self.assertEqual((data["user"], data["mayChange"]), (user or "root", may))
        self.assertEqual(self.audit_lines(service), [], "reads leave no audit line")

    def test_a_user_who_joins_the_group_while_the_service_runs_may_change_at_once(self):
        latecomer = self.accounts.user("l")
        service = self.start()
        change = ("POST", "/api/config", "application/json", json.dumps({"autoStart": True}))
        self.assertEqual(self.call(service, latecomer, *change), (403, refusal(GROUP)))
        run("gpasswd", "-a", latecomer, GROUP)
        self.assertEqual(self.call(service, latecomer, *change)[0], 200)
        self.assertTrue(self.call(service, latecomer, "GET", "/api/whoami")[1]["data"]["mayChange"])
        run("gpasswd", "-d", latecomer, GROUP)
        self.assertEqual(self.call(service, latecomer, *change), (403, refusal(GROUP)))

    def test_a_service_with_another_group_lets_only_that_group_change(self):
        service = self.start(["-group", OTHER_GROUP])
        change = ("POST", "/api/config", "application/json", json.dumps({"autoStart": True}))
        self.assertEqual(self.call(service, self.member, *change), (403, refusal(OTHER_GROUP)))
        self.assertEqual(self.call(service, self.other_member, *change)[0], 200)
        self.assertEqual(self.call(service, None, *change)[0], 200)
        self.assertEqual(self.call(service, self.other_member, "GET", "/api/whoami")[1]["data"]["group"], OTHER_GROUP)

    def test_a_group_the_system_does_not_know_leaves_only_root(self):
        service = self.start(["-group", TAG + "none"])
        change = ("POST", "/api/config", "application/json", json.dumps({"autoStart": True}))
        for user in (self.member, self.other_member, self.outsider):
            self.assertEqual(self.call(service, user, *change), (403, refusal(TAG + "none")), user)
        self.assertEqual(self.call(service, None, *change)[0], 200)

    def test_the_client_prints_the_refusal_and_exits_1(self):
        service = self.start()
        command = [CLIENT, "--port", str(service.port), "attach", BOX, "1-1"]
        refused = as_user(self.outsider, command, timeout=REQUEST_TIMEOUT * 6)
        self.assertEqual((refused.returncode, refused.stdout, refused.stderr),
                         (1, "", "bramble: %s\n" % refusal(GROUP)["msg"]))
        self.assertEqual(self.box_requests(), [])
        allowed = as_user(self.member, command, timeout=REQUEST_TIMEOUT * 6)
        self.assertEqual((allowed.returncode, allowed.stderr), (0, ""), allowed.stdout)

    def test_the_event_stream_names_who_made_a_change(self):
        service = self.start()
        with socket.create_connection(("127.0.0.1", service.port), timeout=REQUEST_TIMEOUT) as stream:
            stream.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            received = b""
            while b"retry:" not in received:
                received += stream.recv(4096)
            self.assertEqual(self.call(service, self.member, "POST", "/api/config", "application/json",
                                       json.dumps({"autoStart": True}))[0], 200)
            deadline = time.monotonic() + REQUEST_TIMEOUT
            while b"TOPIC_CONFIG_CHANGED" not in received and time.monotonic() < deadline:
                received += stream.recv(4096)
        event = received[received.index(b"event: TOPIC_CONFIG_CHANGED"):].split(b"\n\n")[0]
        data = json.loads(event.split(b"data: ", 1)[1])
        self.assertEqual(data, {"what": "settings", "user": self.member})


if __name__ == "__main__":
    unittest.main()
