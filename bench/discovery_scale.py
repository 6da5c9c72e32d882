"""Discovery with 250 boxes: one process plays 250 boxes on loopback addresses (127.0.2.1 …
127.0.2.250, UDP port 9000), each answering the service's Ping broadcast with an identity of its own
and its GetCloud command with its cloud settings. Measures the service's CPU time (utime + stime)
over each discovery cycle (from one Ping to the next: the 3 s pass with its 250 answers and 250
GetCloud exchanges, then the 10 s wait) and its resident memory after the first and the last pass.
Run inside a network namespace of its own (bench/run does that). Prints one JSON object.

    python3 bench/discovery_scale.py [PASSES]

PASSES (default 10) cycles are measured; the first pass finds every box new (no GetCloud: the
service builds the command from the entry the table holds), the later ones ask each box for its
cloud settings. The resident memory is compared after the second pass, the first that stores every
box's cloud settings, and after the last: the table is full by then, so it should not grow."""

import base64
import hashlib
import json
import os
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import box_list_slow as slow

COUNT = 250
ADDRESSES = ["127.0.2.%d" % n for n in range(1, COUNT + 1)]
PASSWORD = "admin"                       # the service's default box password
PING = base64.b64encode(b'{"cmd":"Ping"}')
CLK_TCK = os.sysconf("SC_CLK_TCK")
CPU_GOAL_MS = 100
RSS_GROWTH_GOAL_KIB = 256


def encode(value):
    return base64.b64encode(json.dumps(value, separators=(",", ":")).encode())


def udp_socket(address):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for option in (socket.SO_REUSEADDR, socket.SO_REUSEPORT, socket.SO_BROADCAST):
        sock.setsockopt(socket.SOL_SOCKET, option, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sock.bind((address, 9000))
    sock.setblocking(False)
    return sock


class Boxes:
    """The 250 boxes: a wildcard socket takes the broadcast Ping (a socket bound to a unicast
    address never sees one), and each box's own socket answers it and takes its GetCloud."""

    def __init__(self):
        self.wildcard = udp_socket("0.0.0.0")
        self.own = [udp_socket(address) for address in ADDRESSES]
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.wildcard, selectors.EVENT_READ, None)
        for n, sock in enumerate(self.own):
            self.selector.register(sock, selectors.EVENT_READ, n)
        self.clouds = 0

    def token(self, n):
        return "tok%04d" % n

    def answer_ping(self, sender):
        for n, sock in enumerate(self.own):
            ping = {"hostname": "scale-%d" % n, "hardware": "BX-4U", "software": "2.1.110", "token": self.token(n)}
            sock.sendto(encode(ping), sender)
            if n % 25 == 24:
                time.sleep(0.002)  # real boxes do not all answer within the same microsecond

    def answer_cloud(self, n, data, sender):
        request = json.loads(base64.b64decode(data))
        digest = hashlib.md5((PASSWORD + self.token(n)).encode()).hexdigest().upper()
        if request.get("cmd") != "GetCloud" or request.get("token") != self.token(n) or request.get("passwd") != digest:
            raise SystemExit("bench: box %d got %r" % (n, request))
        self.clouds += 1
        self.own[n].sendto(encode({"enable": True, "server": "cloud.example.org", "username": "SN-%d" % n}), sender)

    def serve_until_ping(self, deadline):
        """Answers GetCloud commands until the next Ping comes; gives its sender, or None at deadline."""
        while time.monotonic() < deadline:
            for key, _ in self.selector.select(timeout=0.5):
                data, sender = key.fileobj.recvfrom(2048)
                if key.data is None:
                    if data == PING:
                        return sender
                else:
                    self.answer_cloud(key.data, data, sender)
        return None

    def close(self):
        self.selector.close()
        for sock in [self.wildcard] + self.own:
            sock.close()


def cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / CLK_TCK


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise SystemExit("bench: no %s for %d" % (key, pid))


def run_passes(boxes, process, folder, passes):
    """One sample at each Ping, so that each cycle's CPU time is the difference of two samples."""
    samples = []
    for _ in range(passes + 1):
        sender = boxes.serve_until_ping(time.monotonic() + 30)
        if sender is None:
            raise SystemExit("bench: no Ping within 30 s")
        samples.append({"cpuMs": cpu_ms(process.pid), "rssKiB": status(process.pid, "VmRSS"),
                        "threads": status(process.pid, "Threads"), "cloudsBefore": boxes.clouds})
        boxes.answer_ping(sender)
        if process.poll() is not None:
            raise SystemExit("bench: bramble-service ended with status %s" % process.returncode)
    with open(os.path.join(folder, "logger.log"), encoding="utf-8", errors="replace") as f:
        noticed = sum("[Discover] remoteIp: 127.0.2." in line for line in f)
    clouds = [samples[i + 1]["cloudsBefore"] - samples[i]["cloudsBefore"] for i in range(passes)]
    if noticed != COUNT or clouds[0] != 0 or any(c != COUNT for c in clouds[1:]):
        raise SystemExit("bench: %d boxes noticed, GetCloud per pass %s" % (noticed, clouds))
    return samples, clouds


def main():
    if not os.environ.get("BRAMBLE_NETNS"):
        raise SystemExit("discovery_scale: run inside scripts/netns-run (bench/run does that)")
    passes = max(2, int(sys.argv[1]) if len(sys.argv) > 1 else 10)
    work = tempfile.mkdtemp(prefix="bramble-discovery-bench-")
    boxes = Boxes()
    began = time.monotonic()
    try:
        shutil.copy(os.path.join(slow.BUILD, "bramble-service"), work)
        with slow.service(work, "service", []) as process:
            samples, clouds = run_passes(boxes, process, os.path.join(work, "service"), passes)
        cycles = [round(samples[i + 1]["cpuMs"] - samples[i]["cpuMs"], 1) for i in range(passes)]
        steady = statistics.median(cycles[1:])
        # The table is full after the second pass, the first to store every box's cloud settings.
        growth = samples[-1]["rssKiB"] - samples[2]["rssKiB"]
        print(json.dumps({
            "boxes": COUNT, "passes": passes, "clkTck": CLK_TCK, "cycleCpuMs": cycles, "getCloudPerPass": clouds,
            "firstPassCpuMs": cycles[0], "steadyPassCpuMsMedian": steady,
            "rssAfterFirstPassKiB": samples[1]["rssKiB"], "rssAfterSecondPassKiB": samples[2]["rssKiB"],
            "rssAfterLastPassKiB": samples[-1]["rssKiB"],
            "rssGrowthKiB": growth, "rssAtPingKiB": [s["rssKiB"] for s in samples], "threadsAtPing": [s["threads"] for s in samples],
            "goalCpuMs": CPU_GOAL_MS, "goalRssGrowthKiB": RSS_GROWTH_GOAL_KIB,
            "met": max(cycles) <= CPU_GOAL_MS and growth <= RSS_GROWTH_GOAL_KIB,
            "benchSeconds": round(time.monotonic() - began, 1)}))
    finally:
        boxes.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
