"""GET /api/box_list at scale: 64 manual boxes on loopback addresses (127.0.1.1 … 127.0.1.64), each
exporting 8 devices, 10 of whose web APIs accept the connection on port 80 and never answer. Run
inside a network namespace of its own (bench/run does that). Prints one JSON object.

    python3 bench/box_list_scale.py boxlist64 [RUNS] [SINGLE_RUNS]
    python3 bench/box_list_scale.py boxlistload [ROUNDS] [CONCURRENT]

boxlist64: RUNS (default 5) timed requests with all 64 boxes, against SINGLE_RUNS (default 3) with
each of two hanging and two answering boxes alone (every hanging box costs the same 5 s time-out,
so two stand for all ten); the reference is the slowest of those alone.

boxlistload: ROUNDS (default 3) of CONCURRENT (default 10) requests sent at once to one service,
while a sampler counts the service's threads (/proc/PID/task) every millisecond; reports the
largest count, the latency of the requests, and checks that every answer is byte for byte the
answer of a request sent alone."""

import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

import box_list_slow as slow

BOXES = ["127.0.1.%d" % n for n in range(1, 65)]
HANGING = {BOXES[i] for i in range(3, 63, 6)}          # 10 of them, spread over the list
DEVICES_PER_BOX = 8
GOAL_FACTOR = 1.3
THREAD_GOAL = 128


def device_file(folder):
    """A device file with 8 devices, made from the sample's first one with distinct bus ids."""
    with open(slow.DEVICES) as f:
        template = json.load(f)["devices"][0]
    devices = []
    for n in range(1, DEVICES_PER_BOX + 1):
        device = dict(template, busId="1-%d" % n, devnum=n + 1, serial="SCALE%04d" % n)
        device["path"] = template["path"].rsplit("/", 1)[0] + "/1-%d" % n
        devices.append(device)
    path = os.path.join(folder, "devices8.json")
    with open(path, "w") as f:
        json.dump({"devices": devices}, f)
    return path


def raw_box_list():
    with urllib.request.urlopen("http://127.0.0.1:%d/api/box_list" % slow.PORT, timeout=120) as answer:
        return answer.read()


def check(body):
    answer = json.loads(body)
    online = sorted(a for a, entry in answer["data"].items() if entry["online"])
    if answer["code"] != 200 or sorted(answer["data"]) != sorted(BOXES) or online != sorted(set(BOXES) - HANGING):
        raise SystemExit("bench: box_list answered %r" % body[:2000])
    # A hanging box still accepts on port 80, so its device list is read too.
    if any(len(entry["usbList"]) != DEVICES_PER_BOX for entry in answer["data"].values()):
        raise SystemExit("bench: box_list lacks devices: %r" % body[:2000])


def boxlist64(work, runs, single_runs):
    all_boxes = slow.summary(slow.time_box_list(work, "all", BOXES, runs, HANGING))
    singles = {}
    answering = [a for a in BOXES if a not in HANGING]
    for address in sorted(HANGING)[:2] + answering[:2]:
        singles[address] = slow.summary(slow.time_box_list(work, "single-" + address, [address], single_runs, HANGING))
        singles[address]["hanging"] = address in HANGING
    slowest = max(singles, key=lambda a: singles[a]["medianMs"])
    reference = singles[slowest]["medianMs"]
    limit = round(GOAL_FACTOR * reference, 1)
    return {"all": all_boxes, "single": singles, "slowestSingle": slowest, "slowestSingleMedianMs": reference,
            "limitMs": limit, "ratio": round(all_boxes["medianMs"] / reference, 3), "met": all_boxes["medianMs"] <= limit}


class ThreadSampler:
    """Counts a process's threads every millisecond on a thread of its own, keeping the largest count."""

    def __init__(self, pid):
        self.tasks = "/proc/%d/task" % pid
        self.largest = len(os.listdir(self.tasks))
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.wait(0.001):
            self.largest = max(self.largest, len(os.listdir(self.tasks)))
            self.samples += 1

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def concurrent_round(concurrent):
    """Sends the requests at once; gives their bodies and times in ms."""
    bodies, times = [None] * concurrent, [None] * concurrent
    start = threading.Barrier(concurrent)

    def one(i):
        start.wait()
        began = time.perf_counter()
        bodies[i] = raw_box_list()
        times[i] = (time.perf_counter() - began) * 1000

    clients = [threading.Thread(target=one, args=(i,)) for i in range(concurrent)]
    for client in clients:
        client.start()
    for client in clients:
        client.join()
    if None in bodies:
        raise SystemExit("bench: a concurrent box_list failed")
    return bodies, times


def boxlistload(work, rounds, concurrent):
    with slow.service(work, "load", BOXES) as process:
        alone_began = time.perf_counter()
        alone = raw_box_list()
        alone_ms = (time.perf_counter() - alone_began) * 1000
        check(alone)
        idle_threads = len(os.listdir("/proc/%d/task" % process.pid))
        times, largest, samples = [], 0, 0
        for _ in range(rounds):
            with ThreadSampler(process.pid) as sampler:
                bodies, round_times = concurrent_round(concurrent)
            largest, samples = max(largest, sampler.largest), samples + sampler.samples
            times += round_times
            if any(body != alone for body in bodies):
                raise SystemExit("bench: a concurrent box_list differs from the one sent alone")
    return {"rounds": rounds, "concurrent": concurrent, "aloneMs": round(alone_ms, 1),
            "threadsBefore": idle_threads, "maxThreads": largest, "samples": samples, "goalThreads": THREAD_GOAL,
            "requests": slow.summary(times), "met": largest <= THREAD_GOAL}


def main():
    if not os.environ.get("BRAMBLE_NETNS"):
        raise SystemExit("box_list_scale: run inside scripts/netns-run (bench/run does that)")
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode not in ("boxlist64", "boxlistload"):
        raise SystemExit(__doc__)
    numbers = [int(a) for a in sys.argv[2:]]
    work = tempfile.mkdtemp(prefix="bramble-boxlist-scale-")
    boxes = []
    began = time.monotonic()
    try:
        shutil.copy(os.path.join(slow.BUILD, "bramble-service"), work)
        devices = device_file(work)
        for address in BOXES:
            boxes.append(slow.start_box(address, address in HANGING, devices))
        if mode == "boxlist64":
            result = boxlist64(work, *(numbers + [5, 3][len(numbers):]))
        else:
            result = boxlistload(work, *(numbers + [3, 10][len(numbers):]))
        result.update({"boxes": len(BOXES), "hanging": sorted(HANGING), "devicesPerBox": DEVICES_PER_BOX,
                       "connectTimeoutNs": slow.CONNECT_TIMEOUT_NS, "benchSeconds": round(time.monotonic() - began, 1)})
        print(json.dumps(result))
    finally:
        for process in boxes:
            slow.stop(process)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
