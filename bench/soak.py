"""Soak run: attach and detach cycles and box lists, for a long time, with hostile boxes among the
boxes the service knows, and the service's resident memory, threads and descriptors: idle 5 s after
start (usb.ids beside it, as it ships), after a first cycle, every few minutes, and 10 s after the
load stops, which is judged against the idle figure (at most 1.5 times). Not part of the test suite (it runs for half an hour by default).
Run inside a network namespace of its own (make soak does that):

    bash scripts/netns-run python3 bench/soak.py [--minutes 30] [--report-every 300]

BRAMBLE_BUILD names the build folder (default build/). Prints a progress line per report and, at
the end, one JSON object; the exit status is 1 when the service ended or an error was counted.

On loopback: a box simulator (tools/boxsim) at 127.0.0.2 with the web API and the UDP port, whose
device 1-1 is attached, listed and detached again and again through the driver emulator; four
hostile boxes (tests/e2e/hostile_box.py) at 127.0.0.3 to 127.0.0.6, added by address, and one at
127.0.0.7 that is only offered to add_ip. Every minute each hostile box moves on to the next row
of HOSTILE_ROWS (each box starts at a row of its own), so that every kind of misbehaviour meets
the attach cycles, the box lists and discovery many times over.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import hostile_box as hb  # noqa: E402

BUILD = os.path.abspath(os.environ.get("BRAMBLE_BUILD") or os.path.join(REPO, "build"))
SIMULATOR = os.path.join(REPO, "tools", "boxsim", "boxsim.py")
DEVICES = os.path.join(REPO, "tools", "boxsim", "devices.sample.json")
PORT = 18094
GOOD = "127.0.0.2"
HOSTILE = ["127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"]
ADD_IP = "127.0.0.7"
BROADCAST = "127.255.255.255"
CONNECT_TIMEOUT_NS = 3000000000
ROTATE_SECONDS = 60
BOX_LIST_PAUSE = 2.0
ADD_IP_PAUSE = 10.0
USB_IDS = "/usr/share/misc/usb.ids"
IDLE_DELAY = 5                # the idle figure: resident memory this long after start, before any request
END_DELAY = 10                # the end figure: this long after the load stops
END_GOAL_RATIO = 1.5          # the end figure at most this many times the idle one
SLOW_ANSWER = 20.0            # the service's write time-out: an answer later than this is lost


def malformed_datagrams():
    return [b"", hb.random_bytes(64), b"!!!not base64!!!", hb.b64(b"<html>not JSON</html>"),
            hb.b64(b'{"hostname":"cut'), hb.b64(b"[" * 700), hb.b64(b'["an","array"]'),
            hb.b64(b'{"hostname":"x\xff\xfe","software":"2.1.110"}')[:-3]]


# (name, control port, web API, UDP port): the behaviours of one row.
HOSTILE_ROWS = [
    ("streams", hb.stream(4096, pause=0.01),
     hb.endless(hb.HTTP_OK_HEAD + hb.ENVELOPE_START, b"a" * 65536, pause=0.01), hb.udp_flood(2000)),
    ("claims", hb.claim(0xFFFFFFFF), hb.send(hb.http_answer(hb.nested(100000))),
     hb.udp_answers(malformed_datagrams())),
    ("trickles", hb.trickle(0.02), hb.endless(b"HTTP/1.1 200 OK\r\n", b"X-Filler: " + b"a" * 1000 + b"\r\n", pause=0.001),
     hb.udp_answers([hb.b64(hb.ping_answer() + b" " * 48000)])),
    ("resets", hb.reset_after(500), hb.send(hb.http_answer(hb.overview_body(b"HW-\xff\xfe", b"2.1.\xc0"))),
     hb.udp_normal(hb.ping_answer(hostname=b"box-\xff\xfe"), hb.cloud_answer(b"SN-\xed\xa0\x80"))),
    ("silence", hb.silent(), hb.endless(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;x=", b"a" * 65536,
                                       pause=0.001), hb.udp_silent()),
    ("interfaces", hb.stream(4096, interfaces=255, pause=0.01), hb.trickle(0.05), hb.udp_flood(500, b"A" * 1400)),
    ("deep", hb.claim(4096), hb.send(hb.http_answer(hb.envelope(b'{"baseinfo":{"hardware":' + hb.nested(9990)
                                                                + b"}}"))),
     hb.udp_normal()),
    ("cut", hb.send(hb.devlist_header(3) + hb.device_record()[:400]), hb.reset_after(100),
     hb.udp_answers([hb.b64(hb.ping_answer()) * 3])),
]


def status_values(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM", "Threads"):
                values[name] = int(rest.split()[0])
    values["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    return values


def get(path, timeout=60, body=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (PORT, path), data=data,
                                     headers={"Content-Type": "application/json"} if data else {})
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return json.loads(answer.read())


def wait_for(check, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit("soak: %s did not start" % what)


class Soak:
    def __init__(self, minutes, report_every):
        self.minutes = minutes
        self.report_every = report_every
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.counts = {"cycles": 0, "boxLists": 0, "addIp": 0, "errors": 0}
        self.errors = []
        self.slowest_box_list = 0.0
        self.samples = []

    def error(self, what):
        with self.lock:
            self.counts["errors"] += 1
            if len(self.errors) < 50:
                self.errors.append("%.0fs %s" % (time.monotonic() - self.started, what))

    def count(self, name):
        with self.lock:
            self.counts[name] += 1

    # the loads

    def attach_loop(self):
        while not self.stop.is_set():
            try:
                answer = get("/api/attach?ip=%s&busid=1-1" % GOOD)
                if answer.get("code") != 200:
                    self.error("attach: %r" % answer)
                    self.stop.wait(1)
                    continue
                ports = get("/api/port").get("data") or []
                for port in ports:
                    answer = get("/api/detach?ip=%s&busid=%s&port=%s" % (port["host"], port["busid"], port["port"]))
                    if answer.get("code") != 200:
                        self.error("detach: %r" % answer)
                if len(ports) != 1:
                    self.error("ports after attach: %r" % ports)
                self.count("cycles")
            except (OSError, ValueError) as e:
                self.error("attach cycle: %s" % e)
                self.stop.wait(1)
            self.stop.wait(0.05)  # lets the box finish the release before the next import

    def box_list_loop(self):
        while not self.stop.is_set():
            started = time.monotonic()
            try:
                answer = get("/api/box_list")
                took = time.monotonic() - started
                self.slowest_box_list = max(self.slowest_box_list, took)
                entry = answer.get("data", {}).get(GOOD)
                if answer.get("code") != 200 or not entry or not entry["online"] or len(entry["usbList"]) != 3:
                    self.error("box list without the good box: %r" % (entry,))
                if took > SLOW_ANSWER:
                    self.error("box list took %.1f s" % took)
                self.count("boxLists")
            except (OSError, ValueError) as e:
                self.error("box list: %s" % e)
            self.stop.wait(BOX_LIST_PAUSE)

    def add_ip_loop(self):
        while not self.stop.wait(ADD_IP_PAUSE):
            try:
                answer = get("/api/add_ip", body={"remoteIp": ADD_IP})
                if answer.get("code") == 200:
                    get("/api/del_ip", body={"remoteIp": ADD_IP})
                elif answer.get("code") != 502:
                    self.error("add_ip: %r" % answer)
                self.count("addIp")
            except (OSError, ValueError) as e:
                self.error("add_ip: %s" % e)

    def rotate_loop(self, boxes):
        row = 0
        while True:
            for i, box in enumerate(boxes):
                _, box.control, box.web, box.udp = HOSTILE_ROWS[(row + i) % len(HOSTILE_ROWS)]
            row += 1
            if self.stop.wait(ROTATE_SECONDS):
                return

    def sample(self, pid, label):
        values = status_values(pid)
        values["at"] = label
        values["seconds"] = round(time.monotonic() - self.started)
        with self.lock:
            values.update(self.counts)
        self.samples.append(values)
        print("soak: %-5s %5ds  RSS %6.1f MiB  peak %6.1f MiB  threads %3d  fds %3d  cycles %6d  box lists %5d  "
              "errors %d" % (label, values["seconds"], values["VmRSS"] / 1024, values["VmHWM"] / 1024,
                             values["Threads"], values["fds"], values["cycles"], values["boxLists"],
                             values["errors"]), flush=True)
        return values

    # the run

    def run(self):
        work = tempfile.mkdtemp(prefix="bramble-soak-")
        shutil.copy(os.path.join(BUILD, "attacher"), work)
        shutil.copy(USB_IDS, work)  # as the service ships: the public list beside it
        socket_path = os.path.join(work, "vhci.sock")
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump({"autoStart": False, "manualBox": [GOOD] + HOSTILE, "autoConnectList": None,
                       "autoDisconnectList": None, "connectTimeout": CONNECT_TIMEOUT_NS}, f)
        env = dict(os.environ, BRAMBLE_VHCI_SOCKET=socket_path, XDG_RUNTIME_DIR=work)
        out = lambda name: open(os.path.join(work, name), "w")
        processes = []
        boxes = []
        try:
            processes.append(subprocess.Popen([sys.executable, SIMULATOR, "--devices", DEVICES, "--listen", GOOD,
                                               "--web", "--udp"], stdout=subprocess.PIPE, stderr=out("boxsim.err"),
                                              text=True))
            if not processes[0].stdout.readline().startswith("listening on"):
                raise SystemExit("soak: the box simulator did not start")
            processes.append(subprocess.Popen([os.path.join(BUILD, "vhci-emu"), "--socket", socket_path],
                                              stdout=subprocess.DEVNULL, stderr=out("vhci.err")))
            for address in HOSTILE + [ADD_IP]:
                boxes.append(hb.HostileBox(address, broadcast=BROADCAST).__enter__())
            service = subprocess.Popen([os.path.join(BUILD, "bramble-service"), "-p", str(PORT)], cwd=work, env=env,
                                       stdout=out("service.out"), stderr=out("service.err"))
            processes.append(service)
            wait_for(lambda: os.path.exists(socket_path), "vhci-emu")
            wait_for(lambda: get("/api/config")["code"] == 200, "bramble-service")
            self.started = time.monotonic()
            time.sleep(IDLE_DELAY)
            idle = self.sample(service.pid, "idle")
            loads = [threading.Thread(target=self.rotate_loop, args=(boxes,))]
            # A first cycle and box list before the start figures, so that they include what every
            # later request reuses (thread arenas, the loaded usb.ids, the log file).
            self.attach_once_and_list()
            start = self.sample(service.pid, "start")
            loads += [threading.Thread(target=t) for t in (self.attach_loop, self.box_list_loop, self.add_ip_loop)]
            for thread in loads:
                thread.start()
            ends = self.started + self.minutes * 60
            next_report = time.monotonic() + self.report_every
            while time.monotonic() < ends and service.poll() is None:
                time.sleep(min(1.0, max(0.0, ends - time.monotonic())))
                if time.monotonic() >= next_report:
                    self.sample(service.pid, "run")
                    next_report += self.report_every
            self.stop.set()
            for thread in loads:
                thread.join(120)
            if service.poll() is not None:
                self.error("bramble-service ended with status %s" % service.returncode)
                return self.report(idle, start, None, work)
            # The hostile boxes go quiet; what the service still holds then is what it kept.
            for box in boxes:
                box.control, box.web, box.udp = hb.normal(), hb.normal(), hb.udp_silent()
            time.sleep(END_DELAY)
            return self.report(idle, start, self.sample(service.pid, "end"), work)
        finally:
            self.stop.set()
            for box in boxes:
                box.__exit__(None, None, None)
            for process in reversed(processes):
                process.terminate()
            for process in processes:
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
            if not os.environ.get("SOAK_KEEP"):
                shutil.rmtree(work, ignore_errors=True)

    def attach_once_and_list(self):
        answer = get("/api/attach?ip=%s&busid=1-1" % GOOD)
        if answer.get("code") != 200:
            raise SystemExit("soak: the first attach answered %r" % answer)
        for port in get("/api/port").get("data") or []:
            get("/api/detach?ip=%s&busid=%s&port=%s" % (port["host"], port["busid"], port["port"]))
        get("/api/box_list")

    def report(self, idle, start, end, work):
        log_bytes = sum(os.path.getsize(os.path.join(work, n)) for n in os.listdir(work) if n.startswith("logger"))
        ratio = round(end["VmRSS"] / idle["VmRSS"], 2) if end else None
        if end:
            print("soak: resident %.1f MiB %d s after the load stopped, %.2f x the idle %.1f MiB (goal <= %g x): %s"
                  % (end["VmRSS"] / 1024, END_DELAY, ratio, idle["VmRSS"] / 1024, END_GOAL_RATIO,
                     "pass" if ratio <= END_GOAL_RATIO else "MISS"), flush=True)
        result = {"minutes": self.minutes, "build": BUILD, "idle": idle, "start": start, "end": end,
                  "endSeconds": END_DELAY, "endOverIdle": ratio, "goalRatio": END_GOAL_RATIO,
                  "counts": self.counts,
                  "slowestBoxListSeconds": round(self.slowest_box_list, 2), "errors": self.errors,
                  "samples": self.samples, "logBytes": log_bytes, "serviceAlive": end is not None}
        print(json.dumps(result), flush=True)
        return 0 if end is not None and not self.counts["errors"] else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=float(os.environ.get("SOAK_MINUTES") or 30))
    parser.add_argument("--report-every", type=float, default=300, help="seconds between progress lines")
    options = parser.parse_args()
    if not os.environ.get("BRAMBLE_NETNS"):
        raise SystemExit("soak: run inside scripts/netns-run (make soak does that)")
    sys.exit(Soak(options.minutes, options.report_every).run())


if __name__ == "__main__":
    main()
