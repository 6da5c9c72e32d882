"""The front-end channel on Linux and the USB change watcher, end to end: the service dials the
front-end's Unix socket ($XDG_RUNTIME_DIR/bramble-pipe), sends its events there as size-prefixed
JSON packets, reads what the front-end sends, dials again when a connection ends; kernel uevents
about USB devices reach it through a NETLINK_KOBJECT_UEVENT socket.

The front-end is tools/frontend-double/frontend.py; boxes are tools/boxsim and the driver is
build/vhci-emu. Meant to run inside a network namespace with only loopback (scripts/run-tests,
scripts/netns-run), as root: the uevents the tests make are broadcast in that namespace only.
"""

import json
import os
import re
import shutil
import socket
import sys
import time
import unittest

import harness
from boxsim_process import BoxSim
from harness import BUILD_DIR, ServiceTestCase, wait_for
from vhci_process import VhciEmu

sys.path.insert(0, os.path.join(harness.REPO, "tools", "frontend-double"))
import frontend  # noqa: E402

ATTACHER = os.path.join(BUILD_DIR, "attacher")
SLACK = 10.0 if harness.SLOW_BUILD else 3.0   # added to every "about N s" bound
READY_DELAY = 2.0
DIAL_RETRY = 3.0
MAX_FRAME = 1048576
THROTTLE = 2.0
NETLINK_KOBJECT_UEVENT = 15
KERNEL_EVENT_GROUP = 1

CONSOLE_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t(\w+)\t([^\t]*)(?:\t.*)?$")


def event_packet(topic, payload):
    """The bytes of an event packet as the service writes them: members in a fixed order, params
    null, an empty id and no ret; the data object's members in name order, as Go writes a map."""
    return ('{"sender":"backend","receiver":"front","cmd":"event","params":null,'
            '"data":{"data":%s,"event":"%s"},"id":""}' % (json.dumps(payload, separators=(",", ":"), sort_keys=True),
                                                          topic)).encode()


READY = event_packet("TOPIC_PROGRAM_READY", {})


def console_messages(text):
    """The console logger's lines (standard error) without their time stamp."""
    return [m.group(1) for m in map(CONSOLE_LINE.match, text.splitlines()) if m]


def log_messages(service):
    """(level, message) of each logger.log entry, the pipe's dial failures included."""
    return [(m.group(1), m.group(2)) for m in map(LOG_LINE.match, service.log_lines(with_pipe_dialing=True)) if m]


def wait_log(service, predicate, count=1, timeout=harness.REQUEST_TIMEOUT):
    """The log messages that satisfy predicate once there are at least count of them."""
    return wait_for("%d matching log entries" % count, lambda: (lambda found: found if len(found) >= count else None)(
        [m for _, m in log_messages(service) if predicate(m)]), timeout)


def follow_log(service, predicate, count, timeout):
    """[(time first seen, message)] of the first count log messages that satisfy predicate,
    polling the log every 20 ms."""
    seen, deadline = [], time.monotonic() + timeout
    while len(seen) < count:
        found = [m for _, m in log_messages(service) if predicate(m)]
        now = time.monotonic()
        seen += [(now, m) for m in found[len(seen):count]]
        if len(seen) < count:
            if now > deadline:
                raise AssertionError("%d of %d log entries after %gs: %r" % (len(seen), count, timeout, seen))
            time.sleep(0.02)
    return seen


def uevent(action, devtype="usb_device", subsystem="usb", seqnum=1):
    """A uevent message in the kernel's own format (no libudev header)."""
    devpath = "/devices/pci0000:00/0000:00:14.0/usb3/3-%d" % seqnum
    fields = ["ACTION=" + action, "DEVPATH=" + devpath, "SUBSYSTEM=" + subsystem, "DEVTYPE=" + devtype,
              "PRODUCT=781/5567/100", "SEQNUM=%d" % (4000 + seqnum)]
    return ("%s@%s\0" % (action, devpath) + "\0".join(fields) + "\0").encode()


def send_uevent(message):
    """Broadcasts message to the kernel event group of this network namespace, as the kernel does."""
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_KOBJECT_UEVENT) as s:
        s.sendto(message, (0, KERNEL_EVENT_GROUP))


def watches_uevents(pid):
    """Whether process pid holds a NETLINK_KOBJECT_UEVENT socket bound to the kernel event group."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    with open("/proc/net/netlink") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return any(row[1] == str(NETLINK_KOBJECT_UEVENT) and int(row[3], 16) & KERNEL_EVENT_GROUP and row[9] in inodes
               for row in rows)


def own_network_namespace():
    """Whether this process runs in a network namespace made with `ip netns` (scripts/netns-run
    makes one), not in the machine's own."""
    try:
        own = os.stat("/proc/self/ns/net")
        for name in os.listdir("/run/netns"):
            made = os.stat(os.path.join("/run/netns", name))
            if (made.st_dev, made.st_ino) == (own.st_dev, own.st_ino):
                return True
    except OSError:
        pass
    return False


class PipeCase(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.work = self.new_workdir()
        self.path = os.path.join(self.work, frontend.PIPE_NAME)

    def front_end(self):
        front = frontend.FrontEnd(self.path).start()
        self.addCleanup(front.close)
        return front

    def start(self, env=None, **kwargs):
        """The service in self.work; returns (service, time just before it was started)."""
        started = time.monotonic()
        return self.start_service(workdir=self.work, env=env, **kwargs), started


class ReadyAndDeviceChangeTest(PipeCase):
    def test_front_end_present_at_start_gets_ready_once_and_one_device_change(self):
        boxes = self.new_workdir(name="boxes")
        with BoxSim(boxes, "127.0.0.2", faults=["--udp", "--web"]) as box:
            front = self.front_end()
            service, started = self.start()
            [connection] = front.wait_connections(1)
            # Two discovery passes that both saw the box: the first makes the only change.
            wait_log(service, lambda m: m in ("udp finished", "udp timeout"), count=2, timeout=40 + SLACK)
            box.wait_event(lambda e: e["event"] == "udp_received" and e.get("command") == "Ping", count=2)
            time.sleep(0.5)
            frames = front.frames()
        self.assertEqual([f.body for f in frames],
                         [READY, event_packet("TOPIC_DEVICE_CHANGE", {"old": 0, "new": 1})])
        ready, change = frames
        self.assertEqual(ready.members, ["sender", "receiver", "cmd", "params", "data", "id"])
        self.assertEqual((ready.topic, ready.payload), ("TOPIC_PROGRAM_READY", {}))
        self.assertEqual((change.topic, change.payload), ("TOPIC_DEVICE_CHANGE", {"old": 0, "new": 1}))
        self.assertEqual({f.connection for f in frames}, {connection.number})
        self.assertGreaterEqual(ready.arrived - started, READY_DELAY - 0.1)
        self.assertLess(ready.arrived - started, READY_DELAY + SLACK)
        self.assertEqual(len([m for _, m in log_messages(service) if m.startswith("notify device change")]), 1)
        self.assertEqual(len(front.connections()), 1)
        self.assertEqual(service.stdout(), "")   # nothing was received from the front-end


class FramesFromTheFrontEndTest(PipeCase):
    def test_sizes_and_contents_of_frames_the_service_reads(self):
        front = self.front_end()
        service, _ = self.start()
        front.wait_frames(lambda f: f.body == READY, timeout=READY_DELAY + SLACK)

        # The largest frame read: a packet with a long id, padded with spaces to the exact size.
        largest_id = "L" * 1000000
        largest = '{"cmd":"x","id":"%s"' % largest_id
        largest += " " * (MAX_FRAME - len(largest) - 1) + "}"
        self.assertEqual(len(largest), MAX_FRAME)
        # One byte more, a valid packet that is never decoded; the next frame is read in step.
        oversized = '{"cmd":"y","id":"%s"}' % ("O" * (MAX_FRAME + 1 - len('{"cmd":"y","id":""}')))
        after = '{"sender":"front","receiver":"backend","cmd":"after","params":{"a":[1,"b"]},"data":null,"id":"9"}'
        full = '{"sender":"front","receiver":"backend","cmd":"ping","params":null,"data":{"k":true},"id":"7","ret":0}'
        steps = [
            # (what, bytes sent, standard output lines, console messages (patterns))
            ("empty frame", frontend.frame(b""),
             ["bufSize: 0"], ["json decode err unexpected end of JSON input"]),
            ("frame of the largest size", frontend.frame(largest),
             ["bufSize: %d" % MAX_FRAME, "buf: {Sender: Receiver: Cmd:x Params:null Data:null Id:%s Ret:null}" % largest_id],
             []),
            ("oversized frame, then a valid one in the same write", frontend.frame(oversized) + frontend.frame(after),
             ["bufSize: %d" % (MAX_FRAME + 1), "bufSize: %d" % len(after),
              'buf: {Sender:front Receiver:backend Cmd:after Params:{"a":[1,"b"]} Data:null Id:9 Ret:null}'],
             ["overflow max size"]),
            ("not JSON", frontend.frame(b"{garbage"),
             ["bufSize: 8"], [r"json decode err \S.*"]),
            ("packet with every member", frontend.frame(full),
             ["bufSize: %d" % len(full), 'buf: {Sender:front Receiver:backend Cmd:ping Params:null Data:{"k":true} Id:7 Ret:0}'],
             []),
        ]
        out_expected, err_expected = [], []
        for what, data, out_lines, err_lines in steps:
            with self.subTest(what):
                front.send_raw(data)
                out_expected += out_lines
                err_expected += err_lines
                wait_for("standard output for " + what,
                         lambda: service.stdout().count("\n") >= len(out_expected),   # whole lines only
                         harness.REQUEST_TIMEOUT)
                self.assertEqual(service.stdout().splitlines(), out_expected)
                if err_lines:
                    wait_for("console line for " + what,
                             lambda: len(console_messages(harness.without_native_diagnostics(service.stderr())))
                             >= len(err_expected), harness.REQUEST_TIMEOUT)
                messages = console_messages(harness.without_native_diagnostics(service.stderr()))
                self.assertEqual(len(messages), len(err_expected), messages)
                for message, pattern in zip(messages, err_expected):
                    self.assertRegex(message, "^%s$" % pattern)

        # Still serving, still connected, and no packet was answered.
        self.assertEqual(service.request("GET", "/api/config")[0], 200)
        time.sleep(0.5)
        self.assertTrue(service.running())
        self.assertEqual([f.body for f in front.frames()], [READY])
        self.assertIsNotNone(front.current())
        self.assertEqual(len(front.connections()), 1)
        self.assertFalse([m for m in log_messages(service) if m[1].startswith("[pipe]")])


class ConnectionEndsTest(PipeCase):
    def test_late_front_end_misses_ready_and_every_end_is_followed_by_a_new_dial(self):
        service, _ = self.start()
        failure = "[pipe] dial front err: dial unix %s: connect: No such file or directory" % self.path
        # No front-end: a failed dial, then one every 3 s or so.
        dials = follow_log(service, lambda m: m.startswith("[pipe] dial front err: "), 3, 2 * DIAL_RETRY + 2 * SLACK)
        self.assertEqual({m for _, m in dials}, {failure})
        for (earlier, _), (later, _) in zip(dials, dials[1:]):
            self.assertGreater(later - earlier, DIAL_RETRY - 0.5)
            self.assertLess(later - earlier, DIAL_RETRY + SLACK)

        # A front-end that appears now is dialled by the next retry, and the ready notice is gone.
        front = self.front_end()
        appeared = time.monotonic()
        [first] = front.wait_connections(1, timeout=DIAL_RETRY + SLACK)
        self.assertLess(first.accepted - appeared, DIAL_RETRY + SLACK)
        self.assertEqual(service.request("GET", "/api/config")[0], 200)
        time.sleep(1.0)
        self.assertEqual(front.frames(), [])

        # The front-end closes the connection in the middle of a frame but goes on listening: the
        # service dials again at once.
        front.send_raw(frontend.SIZE.pack(10) + b'{"a')
        wait_for("size of the cut frame", lambda: service.stdout() == "bufSize: 10\n", harness.REQUEST_TIMEOUT)
        front.close_connection(first)
        second = front.wait_connections(2, timeout=SLACK)[1]
        self.assertLess(second.accepted - first.ended, SLACK)
        wait_log(service, lambda m: m == "[pipe] connect eof", count=1)
        wait_for("end of listening on standard error",
                 lambda: "listen pipe end" in console_messages(service.stderr()), harness.REQUEST_TIMEOUT)

        # The front-end goes away and a new one comes: connected by a retry within about 3 s.
        front.close()
        wait_log(service, lambda m: m == "[pipe] connect eof", count=2)
        wait_log(service, lambda m: m == failure, count=len(dials) + 1)   # the redial found nothing
        again = self.front_end()
        appeared = time.monotonic()
        [third] = again.wait_connections(1, timeout=DIAL_RETRY + SLACK)
        self.assertLess(third.accepted - appeared, DIAL_RETRY + SLACK)
        self.assertEqual(service.request("GET", "/api/config")[0], 200)
        self.assertEqual(again.frames(), [])
        self.assertEqual(front.frames(), [])
        self.assertTrue(service.running())

        # The pipe's entries: failed dials until the first front-end came, its two ends (the
        # redial between them succeeded at once), failed dials until the last front-end came.
        pipe = [m for _, m in log_messages(service) if m.startswith("[pipe]")]
        shape = "".join("e" if m == "[pipe] connect eof" else "f" if m == failure else "?" for m in pipe)
        self.assertRegex(shape, r"^f{3,}eef+$", pipe)
        self.assertEqual(console_messages(harness.without_native_diagnostics(service.stderr())),
                         ["mutex listen end unexpected EOF", "listen pipe end", "mutex listen end EOF", "listen pipe end"])
        self.assertEqual(service.stdout(), "bufSize: 10\n")


class SocketPathTest(PipeCase):
    def test_socket_path_follows_xdg_runtime_dir(self):
        # Where XDG_RUNTIME_DIR is unset or empty, the service dials /tmp/bramble-pipe: the
        # service gets a /tmp of its own (an empty tmpfs in a mount namespace), so that it
        # cannot reach a socket that anything else on the machine listens on.
        private_tmp = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'exec 3< "$1" && shift && mount -t tmpfs none /tmp && exec /proc/self/fd/3 "$@"', "sh"]
        cases = [  # (what, environment, command prefix, path dialled)
            ("set", {}, (), os.path.join(self.work, "set", frontend.PIPE_NAME)),
            ("empty", {"XDG_RUNTIME_DIR": ""}, private_tmp, "/tmp/bramble-pipe"),
            ("unset", {"XDG_RUNTIME_DIR": None}, private_tmp, "/tmp/bramble-pipe"),
        ]
        for what, env, prefix, expected in cases:
            with self.subTest(what):
                if prefix:
                    harness.require_root("a private /tmp")
                    harness.require_tool("unshare")
                workdir = os.path.join(self.work, what)
                os.mkdir(workdir)
                service = self.start_service(workdir=workdir, env=env, command_prefix=prefix)
                [message] = wait_log(service, lambda m: m.startswith("[pipe] dial front err: "), timeout=SLACK)
                self.assertEqual(message, "[pipe] dial front err: dial unix %s: connect: No such file or directory"
                                 % expected)
                service.stop()


def require_uevents_and_attacher():
    """Ends the class, by harness.missing(), where uevents cannot be made safely or the attacher
    is not built."""
    harness.require_root("making uevents")
    if not own_network_namespace():
        harness.missing("uevents made here would reach the whole machine; run in a namespace")
    harness.require_file(ATTACHER, "attacher in the build")


class UsbChangeTest(PipeCase):
    box = "127.0.0.3"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_uevents_and_attacher()

    def usb_lines(self, service):
        return [m for _, m in log_messages(service) if m.startswith("[usb event] ")]

    def notice(self, service, message, lines_after):
        """Sends one uevent and waits until the log holds lines_after "[usb event]" lines."""
        send_uevent(message)
        sent = time.monotonic()
        wait_for("%d [usb event] lines" % lines_after, lambda: len(self.usb_lines(service)) >= lines_after,
                 harness.REQUEST_TIMEOUT)
        return sent

    def test_removal_notices_compare_the_port_count(self):
        shutil.copy(ATTACHER, os.path.join(self.work, "attacher"))
        with VhciEmu(self.work) as emulator, BoxSim(self.work, self.box, None, []):
            front = self.front_end()
            service, _ = self.start(env={"BRAMBLE_VHCI_SOCKET": emulator.socket})
            wait_for("uevent socket", lambda: watches_uevents(service.process.pid), harness.REQUEST_TIMEOUT)
            front.wait_frames(lambda f: f.body == READY, timeout=READY_DELAY + SLACK)

            # Not about a USB device, or not a kernel message: nothing happens.
            for ignored in (uevent("remove", devtype="usb_interface"), uevent("remove", subsystem="block"),
                            uevent("change"), uevent("bind"), b"libudev\0" + uevent("remove")):
                send_uevent(ignored)
            # The start-up sweep counted no ports, and none are attached: no event.
            first = self.notice(service, uevent("remove", seqnum=1), 2)

            def get(path):
                status, _, body = service.request("GET", path, timeout=60)
                self.assertEqual(status, 200, body)
                return json.loads(body)

            # The attach raises the count to 1; the detach leaves it there.
            self.assertEqual(get("/api/attach?ip=%s&busid=1-1" % self.box)["code"], 200)
            [port] = get("/api/port")["data"]
            self.assertEqual(get("/api/detach?ip=%s&busid=1-1&port=%s" % (self.box, port["port"]))["code"], 200)
            self.assertIsNone(get("/api/port")["data"])

            # Removal notices pass one per 2 s; this one finds 0 ports where 1 was remembered.
            time.sleep(max(0.0, first + THROTTLE + 0.5 - time.monotonic()))
            second = self.notice(service, uevent("remove", seqnum=2), 4)
            change = front.wait_frames(lambda f: f.topic == "TOPIC_USB_DEVICE_CHANGE")
            # An arrival is only logged.
            self.notice(service, uevent("add", seqnum=3), 5)
            # The count was taken over: the same count again sends nothing.
            time.sleep(max(0.0, second + THROTTLE + 0.5 - time.monotonic()))
            third = self.notice(service, uevent("remove", seqnum=4), 7)
            # A burst: the first passes at once, the rest make one call 2 s after the last.
            time.sleep(max(0.0, third + THROTTLE + 0.5 - time.monotonic()))
            self.notice(service, uevent("remove", seqnum=5), 9)
            for seqnum in (6, 7):
                send_uevent(uevent("remove", seqnum=seqnum))
                time.sleep(0.1)
            last_sent = time.monotonic()
            follow = follow_log(service, lambda m: m == "[usb event] isAttached: false", 5, THROTTLE + SLACK)
            time.sleep(0.5)
            lines = self.usb_lines(service)
            frames = front.frames()

        self.assertEqual(lines, [
            "[usb event] isAttached: false", "[usb event] portNum: 0 portListNum: 0",
            "[usb event] isAttached: false", "[usb event] portNum: 1 portListNum: 0",
            "[usb event] isAttached: true",
            "[usb event] isAttached: false", "[usb event] portNum: 0 portListNum: 0",
            "[usb event] isAttached: false", "[usb event] portNum: 0 portListNum: 0",
            "[usb event] isAttached: false", "[usb event] portNum: 0 portListNum: 0",
        ])
        self.assertGreaterEqual(follow[-1][0] - last_sent, THROTTLE - 0.2)
        self.assertEqual([f.body for f in frames], [READY, event_packet("TOPIC_USB_DEVICE_CHANGE", {"isAttached": False})])
        self.assertEqual(change[0].payload, {"isAttached": False})
        self.assertEqual(len(front.connections()), 1)


if __name__ == "__main__":
    unittest.main()
