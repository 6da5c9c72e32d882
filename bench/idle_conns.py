"""Idle connections: the service's threads, resident memory and GET /api/config latency while a few
thousand idle keep-alive connections are held open to it, beside the same figures without them.
Run inside a network namespace (bench/run does that). Prints one JSON object."""

import http.client
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build")
PORT = 18093
SAMPLES = 20


def status_value(pid, key):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise SystemExit("bench: no %s for process %d" % (key, pid))


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def service_descriptor_limit(pid):
    """The soft RLIMIT_NOFILE the service runs with (it raises its own to the hard limit)."""
    with open("/proc/%d/limits" % pid) as limits:
        for line in limits:
            if line.startswith("Max open files"):
                return line.split()[3]
    return "unknown"


def config_latencies_ms():
    """Each request on a connection of its own, as a front-end that does not keep them would."""
    times = []
    for _ in range(SAMPLES):
        started = time.perf_counter()
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        connection.request("GET", "/api/config")
        answer = connection.getresponse()
        body = answer.read()
        connection.close()
        times.append((time.perf_counter() - started) * 1000)
        if answer.status != 200 or not body.startswith(b'{"code":200'):
            raise SystemExit("bench: GET /api/config answered %d %r" % (answer.status, body[:80]))
    return times


def figures(pid):
    times = config_latencies_ms()
    return {"threads": status_value(pid, "Threads"), "rssKiB": status_value(pid, "VmRSS"),
            "descriptors": open_descriptors(pid), "configMaxMs": round(max(times), 2),
            "configMedianMs": round(sorted(times)[len(times) // 2], 2)}


def hold_connections(count, pid, base_descriptors):
    """Opens count idle connections and waits until the service holds them all (its descriptors)."""
    held = []
    for _ in range(count):
        held.append(socket.create_connection(("127.0.0.1", PORT)))
    deadline = time.monotonic() + 10
    while open_descriptors(pid) < base_descriptors + count and time.monotonic() < deadline:
        time.sleep(0.05)
    return held


def raise_own_descriptor_limit(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = count + 256
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            raise SystemExit("bench: the hard descriptor limit %d is below %d" % (hard, wanted))
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def main():
    if not os.environ.get("BRAMBLE_NETNS"):
        raise SystemExit("idle_conns: run inside scripts/netns-run (bench/run does that)")
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    raise_own_descriptor_limit(count)
    work = tempfile.mkdtemp(prefix="bramble-idleconns-bench-")
    service = subprocess.Popen([os.path.join(BUILD, "bramble-service"), "-p", str(PORT)], cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    held = []
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                config_latencies_ms()
                break
            except OSError:
                if time.monotonic() > deadline or service.poll() is not None:
                    raise SystemExit("bench: bramble-service did not start")
                time.sleep(0.05)
        time.sleep(1)
        alone = figures(service.pid)
        time.sleep(0.5)  # the service closes the sampling connections
        base_descriptors = open_descriptors(service.pid)
        started = time.monotonic()
        held = hold_connections(count, service.pid, base_descriptors)
        # Well within the service's 20 s read time-out, which ends idle connections.
        crowded = figures(service.pid)
        crowded["secondsAfterOpening"] = round(time.monotonic() - started, 2)
        growth_mib = (crowded["rssKiB"] - alone["rssKiB"]) / 1024
        met = {"threads": crowded["threads"] <= 64, "rss": growth_mib <= 64, "latency": crowded["configMaxMs"] <= 100,
               "allHeld": crowded["descriptors"] >= base_descriptors + count}
        print(json.dumps({"connections": count, "alone": alone, "held": crowded, "rssGrowthMiB": round(growth_mib, 2),
                          "clientSoftLimit": resource.getrlimit(resource.RLIMIT_NOFILE)[0],
                          "serviceSoftLimit": service_descriptor_limit(service.pid), "samples": SAMPLES,
                          "met": met}))
    finally:
        for connection in held:
            connection.close()
        service.terminate()
        service.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
