"""Memory handed back after a burst: 1,000 concurrent API connections for 60 s (wrk, a mix of
GET /api/config, /api/port and /api/box_list, the last two served on worker threads), then the
service's resident memory every half second for 15 s, against its idle figure before the burst.
The same service runs a second time with glibc's own heap behaviour (bench/heap_defaults.c
preloaded, which makes its heap settings and hand-backs do nothing), for what the settings cost in
requests/s and what they hand back. Run inside a network namespace (bench/run does that). Prints
one JSON object.

    python3 bench/burst.py [--seconds 60] [--connections 1000]
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("BRAMBLE_BUILD") or os.path.join(REPO, "build"))
PORT = 18095
USB_IDS = "/usr/share/misc/usb.ids"
IDLE_DELAY = 5
AFTER_SECONDS = 15
GOAL_RATIO = 1.5
GOAL_SECONDS = 10

WRK_SCRIPT = """
local paths = {"/api/config", "/api/config", "/api/port", "/api/box_list"}
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", paths[(n % #paths) + 1])
end
"""


def status_kib(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise SystemExit("burst: no %s for process %d" % (name, pid))


def answers(url):
    try:
        with urllib.request.urlopen(url, timeout=2) as answer:
            return answer.status == 200
    except OSError:
        return False


def parse_wrk(text):
    figures = {"requestsPerSecond": None, "requests": 0, "non2xx": 0, "socketErrors": 0}
    for line in text.splitlines():
        words = line.split()
        if line.startswith("Requests/sec:"):
            figures["requestsPerSecond"] = float(words[1])
        elif "requests in" in line:
            figures["requests"] = int(words[0])
        elif line.startswith("Non-2xx or 3xx responses:"):
            figures["non2xx"] = int(words[-1])
        elif line.strip().startswith("Socket errors:"):
            figures["socketErrors"] = sum(int(w.rstrip(",")) for w in words[3::2])
    if figures["requestsPerSecond"] is None:
        raise SystemExit("burst: could not read wrk's output:\n" + text)
    return figures


def one_service(work, name, preload, seconds, connections, script):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    shutil.copy(USB_IDS, os.path.join(folder, "usb.ids"))  # as shipped: the list beside the program
    env = dict(os.environ)
    if preload:
        env["LD_PRELOAD"] = preload
    with open(os.path.join(folder, "stderr.txt"), "w") as errors:
        service = subprocess.Popen([os.path.join(BUILD, "bramble-service"), "-p", str(PORT)], cwd=folder, env=env,
                                   stdout=subprocess.DEVNULL, stderr=errors)
    try:
        deadline = time.monotonic() + 10
        while not answers("http://127.0.0.1:%d/api/config" % PORT):
            if service.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("burst: the service (%s) did not answer within 10 s" % name)
            time.sleep(0.1)
        time.sleep(IDLE_DELAY)
        idle = status_kib(service.pid, "VmRSS")
        wrk = subprocess.run(["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "--timeout", "10s", "-s", script,
                              "http://127.0.0.1:%d" % PORT], capture_output=True, text=True, check=True)
        ended = time.monotonic()
        peak = status_kib(service.pid, "VmHWM")
        after = []
        while time.monotonic() - ended < AFTER_SECONDS:
            after.append({"seconds": round(time.monotonic() - ended, 2), "rssKiB": status_kib(service.pid, "VmRSS")})
            time.sleep(0.5)
        if service.poll() is not None:
            raise SystemExit("burst: the service (%s) ended during the burst" % name)
        at_goal = [s for s in after if s["seconds"] <= GOAL_SECONDS][-1]
        result = {"idleKiB": idle, "peakKiB": peak, "afterKiB": after, "atGoalSeconds": at_goal,
                  "ratioAtGoal": round(at_goal["rssKiB"] / idle, 2)}
        result.update(parse_wrk(wrk.stdout))
        with open(os.path.join(work, "wrk-%s.txt" % name), "w") as f:
            f.write(wrk.stdout)
        return result
    finally:
        service.terminate()
        try:
            service.wait(timeout=10)
        except subprocess.TimeoutExpired:
            service.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--connections", type=int, default=1000)
    options = parser.parse_args()
    if not os.environ.get("BRAMBLE_NETNS"):
        raise SystemExit("burst: run inside scripts/netns-run (bench/run does that)")
    preload = os.path.join(BUILD, "libheap_defaults.so")
    for needed in (os.path.join(BUILD, "bramble-service"), preload, USB_IDS):
        if not os.path.exists(needed):
            raise SystemExit("burst: %s is missing (make build; hwdata for usb.ids)" % needed)
    # wrk holds a descriptor per connection.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, options.connections + 1024)), hard))
    work = tempfile.mkdtemp(prefix="bramble-burst-bench-")
    try:
        script = os.path.join(work, "mix.lua")
        with open(script, "w") as f:
            f.write(WRK_SCRIPT)
        shipped = one_service(work, "shipped", None, options.seconds, options.connections, script)
        defaults = one_service(work, "glibc-defaults", preload, options.seconds, options.connections, script)
        for name, figures in (("shipped", shipped), ("glibc-defaults", defaults)):
            if figures["non2xx"] or figures["socketErrors"] or figures["requests"] == 0:
                raise SystemExit("burst: the %s service's burst had %d non-2xx answers and %d socket errors in %d "
                                 "requests" % (name, figures["non2xx"], figures["socketErrors"], figures["requests"]))
        out = os.environ.get("BENCH_OUT")
        if out:
            for name in ("shipped", "glibc-defaults"):
                shutil.copy(os.path.join(work, "wrk-%s.txt" % name), os.path.join(out, "wrk-burst-%s.txt" % name))
        print(json.dumps({"seconds": options.seconds, "connections": options.connections, "goalRatio": GOAL_RATIO,
                          "goalSeconds": GOAL_SECONDS, "shipped": shipped, "glibcDefaults": defaults,
                          "requestsRatio": round(shipped["requestsPerSecond"] / defaults["requestsPerSecond"], 3),
                          "met": shipped["ratioAtGoal"] <= GOAL_RATIO}))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
