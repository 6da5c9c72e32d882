"""GET /api/events and bramble watch, end to end: the stream carries the front-end pipe's events
with the same topics and payloads, and the service's own changes that the pipe does not; at most
16 streams are served, a stream that is not read is dropped without holding up the others, idle
streams get a comment every 15 s, and a stream ends with the service.

The front-end is tools/frontend-double, boxes are tools/boxsim and the driver is build/vhci-emu,
all inside the test's network namespace."""

import collections
import json
import os
import shutil
import socket
import subprocess
import threading
import time
import unittest

import harness
from boxsim_process import BoxSim
from harness import BUILD_DIR, ServiceTestCase, status_value, wait_for
from test_pipe_channel import (PipeCase, READY_DELAY, SLACK, require_uevents_and_attacher, send_uevent, uevent,
                               watches_uevents)
from test_thread_names import thread_names
from vhci_process import VhciEmu

ATTACHER = os.path.join(BUILD_DIR, "attacher")
CLIENT = os.path.join(BUILD_DIR, "bramble")
KEEP_ALIVE = 15.0
STREAM_LIMIT = 16
# Topics the pipe carries; every other topic on the stream is the service's own.
TCP_ESTABLISHED = 1
PIPE_TOPICS = {"TOPIC_PROGRAM_READY", "TOPIC_USB_DEVICE_CHANGE", "TOPIC_DEVICE_CHANGE"}


def serving_threads(pid):
    """How many threads of each name the process has, less those that come and go with background
    work: the short-job pool grows when a timer call meets a discovery pass, and the ready notice
    ends by itself."""
    names = collections.Counter(thread_names(pid).values())
    for name in ("short job", "ready notice"):
        del names[name]
    return names


class EventStream:
    """One GET /api/events on a raw socket, read on a thread of its own into (arrival, topic,
    payload) events and comments."""

    def __init__(self, port, receive_buffer=None, read=True):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.socket.settimeout(harness.REQUEST_TIMEOUT)
        self.socket.connect(("127.0.0.1", port))
        self.socket.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: text/event-stream\r\n\r\n" % port)
        self.events, self.comments, self.retry = [], [], None
        self.ended = threading.Event()
        self.head = b""
        self.body = b""
        self._lock = threading.RLock()
        if read:
            self.status, self.headers = self._read_head()
            self._thread = threading.Thread(target=self._read, daemon=True)
            self._thread.start()

    def _read_head(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.socket.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, self.body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return status, headers

    def _read(self):
        self.socket.settimeout(None)
        buffer = self.body
        try:
            while True:
                while b"\n\n" in buffer:
                    block, _, buffer = buffer.partition(b"\n\n")
                    self._block(block.decode("utf-8"))
                chunk = self.socket.recv(65536)
                if not chunk:
                    break
                buffer += chunk
        except OSError:
            pass
        self.ended.set()

    def _block(self, block):
        topic, data = None, None
        for line in block.split("\n"):
            field, _, value = line.partition(":")
            value = value[1:] if value.startswith(" ") else value
            with self._lock:
                if field == "":
                    self.comments.append((time.monotonic(), value))
                elif field == "retry":
                    self.retry = int(value)
                elif field == "event":
                    topic = value
                elif field == "data":
                    data = value
        if data is not None:
            with self._lock:
                self.events.append((time.monotonic(), topic, json.loads(data)))

    def topics(self):
        with self._lock:
            return [(topic, payload) for _, topic, payload in self.events]

    def wait(self, predicate, timeout=harness.REQUEST_TIMEOUT, what="an event"):
        """The first (arrival, topic, payload) that predicate(topic, payload) accepts."""
        found = []

        def probe():
            with self._lock:
                found[:] = [e for e in self.events if predicate(e[1], e[2])]
            return bool(found)

        wait_for(what, probe, timeout)
        return found[0]

    def close(self):
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.socket.close()


def get(service, path):
    status, _, body = service.request("GET", path, timeout=60)
    assert status == 200, body
    return json.loads(body)


def post(service, path, document):
    status, _, body = service.request("POST", path, body=json.dumps(document).encode(),
                                      headers={"Content-Type": "application/json"}, timeout=60)
    assert status == 200, body
    return json.loads(body)


class StreamCase(PipeCase):
    def stream(self, service, **kwargs):
        stream = EventStream(service.port, **kwargs)
        self.addCleanup(stream.close)
        return stream


class PipeEventsAndOwnChangesTest(StreamCase):
    box = "127.0.0.2"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_uevents_and_attacher()

    def test_the_stream_carries_the_pipe_s_events_as_they_are_and_the_service_s_own_changes(self):
        shutil.copy(ATTACHER, os.path.join(self.work, "attacher"))
        with VhciEmu(self.work) as emulator, BoxSim(self.work, self.box, faults=["--udp", "--web"]):
            front = self.front_end()
            service, _ = self.start(env={"BRAMBLE_VHCI_SOCKET": emulator.socket})
            stream = self.stream(service)
            self.assertEqual(stream.status, 200)
            self.assertTrue(stream.headers["content-type"].startswith("text/event-stream"))
            self.assertEqual(stream.headers.get("cache-control"), "no-store")
            stream.wait(lambda t, _: t == "TOPIC_PROGRAM_READY", READY_DELAY + SLACK)
            self.assertEqual(stream.retry, 1000)
            # The first discovery pass finds the box.
            stream.wait(lambda t, _: t == "TOPIC_DEVICE_CHANGE", 40 + SLACK)
            wait_for("uevent socket", lambda: watches_uevents(service.process.pid), harness.REQUEST_TIMEOUT)

            self.assertEqual(get(service, "/api/attach?ip=%s&busid=1-1" % self.box)["code"], 200)
            [port] = get(service, "/api/port")["data"]
            self.assertEqual(get(service, "/api/detach?ip=%s&busid=1-1&port=%s" % (self.box, port["port"]))["code"], 200)
            # A removal notice that finds 0 ports where 1 was counted: the pipe's USB change.
            send_uevent(uevent("remove", seqnum=1))
            stream.wait(lambda t, _: t == "TOPIC_USB_DEVICE_CHANGE")
            self.assertEqual(get(service, "/api/force_detach?ip=%s&busid=1-1" % self.box)["code"], 200)
            # Refusals change nothing and say nothing.
            self.assertNotEqual(get(service, "/api/attach?ip=%s&busid=9-9" % self.box)["code"], 200)
            self.assertEqual(post(service, "/api/add_ip", {"remoteIp": self.box})["code"], 200)
            self.assertEqual(post(service, "/api/add_ip", {"remoteIp": self.box})["code"], 503)
            self.assertEqual(post(service, "/api/set_device_auto",
                                  {"remoteIp": self.box, "busid": "1-1", "autoConnect": True})["code"], 200)
            self.assertEqual(post(service, "/api/config", {"connectTimeout": 3000000000})["code"], 200)
            self.assertEqual(post(service, "/api/del_ip", {"remoteIp": self.box})["code"], 200)
            stream.wait(lambda t, p: p == {"what": "manualBoxes", "user": "root"} and len(
                [e for e in stream.topics() if e[1] == {"what": "manualBoxes", "user": "root"}]) == 2)
            time.sleep(0.3)
            frames = front.frames()

        on_stream = stream.topics()
        self.assertEqual([e for e in on_stream if e[0] not in PIPE_TOPICS], [
            ("TOPIC_PORTS_CHANGED", {"action": "attach", "ip": self.box, "busid": "1-1", "user": "root"}),
            ("TOPIC_PORTS_CHANGED", {"action": "detach", "ip": self.box, "busid": "1-1", "port": port["port"],
                                     "user": "root"}),
            ("TOPIC_PORTS_CHANGED", {"action": "force_detach", "ip": self.box, "busid": "1-1", "user": "root"}),
            ("TOPIC_CONFIG_CHANGED", {"what": "manualBoxes", "user": "root"}),
            ("TOPIC_CONFIG_CHANGED", {"what": "deviceAuto", "user": "root"}),
            ("TOPIC_CONFIG_CHANGED", {"what": "settings", "user": "root"}),
            ("TOPIC_CONFIG_CHANGED", {"what": "manualBoxes", "user": "root"}),
        ])
        # The pipe's events, the same on both and in the same order; the pipe gets nothing else.
        self.assertEqual([e for e in on_stream if e[0] in PIPE_TOPICS],
                         [(f.topic, f.payload) for f in frames])
        self.assertEqual([f.topic for f in frames],
                         ["TOPIC_PROGRAM_READY", "TOPIC_DEVICE_CHANGE", "TOPIC_USB_DEVICE_CHANGE"])
        self.assertEqual(frames[1].payload, {"old": 0, "new": 1})


class ReconnectChangesTest(StreamCase):
    box = "127.0.0.3"

    def test_the_keeper_s_changes_of_state_are_on_the_stream(self):
        shutil.copy(ATTACHER, os.path.join(self.work, "attacher"))
        with VhciEmu(self.work) as emulator:
            with BoxSim(self.work, self.box):
                service, _ = self.start(env={"BRAMBLE_VHCI_SOCKET": emulator.socket}, args=["-reconnect"])
                stream = self.stream(service)
                self.assertEqual(get(service, "/api/attach?ip=%s&busid=1-1" % self.box)["code"], 200)
                key = get(service, "/api/reconnect")["data"][0]["key"]
                stream.wait(lambda t, p: t == "TOPIC_RECONNECT_CHANGE" and p["state"] == "attached")
            # The box is gone: the attacher ends, and the device waits for it.
            _, _, lost = stream.wait(lambda t, p: t == "TOPIC_RECONNECT_CHANGE" and p["state"] == "waiting", 30)
            self.assertEqual((lost["key"], lost["attempts"]), (key, 0))
            self.assertNotEqual(lost["lastError"], "")
            [port] = get(service, "/api/port")["data"] or [None]
            self.assertEqual(get(service, "/api/reconnect")["data"][0]["lastError"], lost["lastError"])
            # Letting go of it removes it.
            get(service, "/api/force_detach?ip=%s&busid=1-1" % self.box)
            _, _, removed = stream.wait(lambda t, p: t == "TOPIC_RECONNECT_CHANGE" and p["state"] == "removed")
            self.assertEqual(removed["key"], key)


class StreamLimitsTest(StreamCase):
    def test_sixteen_streams_then_a_refusal_and_a_place_frees_when_one_closes(self):
        service, _ = self.start()
        threads = serving_threads(service.process.pid)
        streams = [self.stream(service) for _ in range(STREAM_LIMIT)]
        self.assertEqual({s.status for s in streams}, {200})
        # Streams wait on the I/O threads: none holds a thread of its own.
        self.assertEqual(serving_threads(service.process.pid), threads)
        refused = self.stream(service)
        self.assertEqual(refused.status, 503)
        self.assertEqual(json.loads(refused.body), {
            "code": 503, "msg": "too many event streams: at most 16 are served at once"})
        # The bramble client says so in words.
        code, _, err = run_client(service, "watch")
        self.assertEqual(code, 1)
        self.assertIn("too many event streams: at most 16 are served at once", err)
        # Every open stream gets the next event.
        post(service, "/api/config", {"autoStart": True})
        for stream in streams:
            stream.wait(lambda t, p: p == {"what": "settings", "user": "root"})
        # A client that leaves frees its place.
        streams.pop().close()
        wait_for("a free place", lambda: EventStream(service.port, read=True).status == 200, harness.REQUEST_TIMEOUT)

    def test_a_page_of_another_origin_gets_no_stream(self):
        service, _ = self.start()
        status, _, body = service.request("GET", "/api/events", headers={
            "Origin": "http://example.com", "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "cors"})
        self.assertEqual((status, json.loads(body)["msg"]),
                         (403, "forbidden: requests from web pages of other origins are not accepted"))

    def test_idle_streams_get_a_comment_after_15_s_without_anything_written(self):
        service, _ = self.start()
        stream = self.stream(service)
        opened = time.monotonic()
        wait_for("a keep-alive comment", lambda: stream.comments, READY_DELAY + KEEP_ALIVE + SLACK)
        arrived, text = stream.comments[0]
        self.assertEqual(text, "keep-alive")
        # The ready notice, 2 s after the start, is the only event; the quiet time counts from it.
        [(ready_arrived, topic, _)] = stream.events
        self.assertEqual(topic, "TOPIC_PROGRAM_READY")
        self.assertGreater(arrived - max(opened, ready_arrived), KEEP_ALIVE - 1)

    def test_a_stream_that_is_not_read_is_dropped_and_holds_up_nothing(self):
        service, _ = self.start()
        reader = self.stream(service)
        stalled = self.stream(service, receive_buffer=4096, read=False)
        resident_before = status_value(service.process.pid, "VmRSS")
        # Events until the service has given up on the stalled stream: its queue overflows, or a
        # write to it outlasts the write time-out. Each change is answered as fast as before.
        sent, slowest, started = 0, 0.0, time.monotonic()
        while not closed_by_peer(stalled.socket):
            self.assertLess(time.monotonic() - started, 120, "the stalled stream was never dropped")
            begun = time.monotonic()
            post(service, "/api/config", {"autoStart": sent % 2 == 0})
            slowest = max(slowest, time.monotonic() - begun)
            sent += 1
        self.assertLess(slowest, 5.0)
        # The reading stream got every event, in order (the ready notice may come among them).
        changes = lambda: [p for t, p in reader.topics() if t == "TOPIC_CONFIG_CHANGED"]
        wait_for("every event", lambda: len(changes()) >= sent, harness.REQUEST_TIMEOUT)
        self.assertEqual(changes(), [{"what": "settings", "user": "root"}] * sent)
        # What the stalled stream cost is let go of (the queue is bound to 64 KiB). The sanitizer's
        # build keeps freed memory in quarantine, so there the figure says nothing of the service.
        if not harness.SLOW_BUILD:
            self.assertLess(status_value(service.process.pid, "VmRSS") - resident_before, 8 * 1024)
        self.assertEqual(EventStream(service.port).status, 200, "its place is free again")


def closed_by_peer(sock):
    """Whether the service has ended the connection (its reset, or its close), read from the
    socket's TCP state without reading what the service sent."""
    state = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
    return state != TCP_ESTABLISHED


def run_client(service, *args, timeout=60):
    """(exit status, standard output, standard error) of bramble with args, on the service's port."""
    done = subprocess.run([CLIENT, "--port", str(service.port), *args], capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


class WatchAndRestartTest(StreamCase):
    def watch(self, service, *args):
        process = subprocess.Popen([CLIENT, "--port", str(service.port), "watch", *args], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        self.addCleanup(harness.terminate, process)
        return process

    def test_watch_prints_each_event_and_ends_with_the_service_which_a_new_stream_then_finds_again(self):
        service, _ = self.start()
        stream = self.stream(service)
        as_json = self.watch(service, "--json")
        as_text = self.watch(service)
        wait_for("three streams", lambda: service_streams(service) == 3, harness.REQUEST_TIMEOUT)
        post(service, "/api/config", {"autoStart": True})
        stream.wait(lambda t, p: p == {"what": "settings", "user": "root"})
        service.stop()
        # The stream ends with the service, and so does watch, saying why.
        self.assertTrue(stream.ended.wait(harness.REQUEST_TIMEOUT))
        out, err = as_json.communicate(timeout=harness.REQUEST_TIMEOUT)
        self.assertEqual(as_json.returncode, 1)
        self.assertEqual(err, "bramble: the service closed the event stream\n")
        lines = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(lines[-1], {"event": "TOPIC_CONFIG_CHANGED", "data": {"what": "settings", "user": "root"}})
        self.assertEqual([list(line) for line in lines], [["event", "data"]] * len(lines))
        out, _ = as_text.communicate(timeout=harness.REQUEST_TIMEOUT)
        self.assertRegex(out.splitlines()[-1], r'^\d\d:\d\d:\d\d  TOPIC_CONFIG_CHANGED  \{"user":"root","what":"settings"\}$')

        # The same port again: a new stream works, and the client finds nothing while it is down.
        code, _, err = run_client(service, "watch")
        self.assertEqual(code, 3)
        self.assertIn("the bramble service is not running", err)
        again = harness.Service(self.work, args=["-p", str(service.port)])
        again.port = service.port
        self.addCleanup(again.stop)
        again.start().wait_ready()
        stream = self.stream(again)
        self.assertEqual(stream.status, 200)
        post(again, "/api/config", {"autoStart": False})
        stream.wait(lambda t, p: p == {"what": "settings", "user": "root"})


def service_streams(service):
    """How many connections to the API's port the service holds."""
    listing = subprocess.run(["ss", "-tnpH", "state", "established", "( sport = :%d )" % service.port],
                             capture_output=True, text=True, check=True).stdout
    return sum("pid=%d," % service.process.pid in line for line in listing.splitlines())


if __name__ == "__main__":
    unittest.main()
