"""GET /api/box_list with slow boxes: eight manual boxes on loopback addresses, three of whose web
APIs accept the connection on port 80 and never answer, timed against the slowest of the boxes
alone and against the sum of all the boxes alone (what handling them one after the other would
cost). Run inside a network namespace of its own (bench/run does that). Prints one JSON object.

    python3 bench/box_list_slow.py [RUNS] [SINGLE_RUNS]

RUNS (default 5) timed requests with all eight boxes, SINGLE_RUNS (default 3) with each box alone;
each configuration is a fresh service in a scratch working folder of its own."""

import contextlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build")
SIMULATOR = os.path.join(REPO, "tools", "boxsim", "boxsim.py")
DEVICES = os.path.join(REPO, "tools", "boxsim", "devices.sample.json")
PORT = 18092
BOXES = ["127.0.0.%d" % n for n in range(11, 19)]
HANGING = {"127.0.0.12", "127.0.0.15", "127.0.0.18"}
CONNECT_TIMEOUT_NS = 5000000000
GOAL_FACTOR = 1.3


def get(path, timeout=60):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (PORT, path), timeout=timeout) as answer:
        return json.loads(answer.read())


def start_box(address, hangs, devices=DEVICES):
    """A box simulator with its web API on port 80; when hangs, that API accepts and never answers."""
    args = [sys.executable, SIMULATOR, "--devices", devices, "--listen", address, "--web"]
    if hangs:
        args += ["--web-mode", "hang"]
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for start in ("listening on ", "web listening on "):
        line = process.stdout.readline()
        if not line.startswith(start):
            process.kill()
            process.wait()
            raise SystemExit("bench: box simulator on %s did not start: %r %s" % (address, line, process.stderr.read()))
    return process


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


@contextlib.contextmanager
def service(work, name, manual):
    """A service whose config.json lists the given manual boxes, once it answers; stopped on exit."""
    folder = os.path.join(work, name)
    os.makedirs(folder)
    config = os.path.join(folder, "config.json")
    with open(config, "w") as f:
        json.dump({"autoStart": False, "manualBox": manual, "autoConnectList": None, "autoDisconnectList": None,
                   "connectTimeout": CONNECT_TIMEOUT_NS}, f)
    process = subprocess.Popen([os.path.join(work, "bramble-service"), "-c", config, "-p", str(PORT)], cwd=folder,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while True:
            if process.poll() is not None:
                raise SystemExit("bench: bramble-service ended with status %s" % process.returncode)
            try:
                if get("/api/config", timeout=2)["code"] == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise SystemExit("bench: bramble-service did not answer")
            time.sleep(0.05)
        yield process
    finally:
        stop(process)


def time_box_list(work, name, manual, runs, hanging=HANGING):
    """Starts a service whose config.json lists the given manual boxes and times runs requests."""
    with service(work, name, manual):
        times = []
        expected_online = sorted(a for a in manual if a not in hanging)
        for _ in range(runs):
            started = time.perf_counter()
            answer = get("/api/box_list")
            times.append((time.perf_counter() - started) * 1000)
            if answer["code"] != 200 or sorted(answer["data"]) != sorted(manual):
                raise SystemExit("bench: box_list of %s answered %r" % (manual, answer))
            online = sorted(a for a, entry in answer["data"].items() if entry["online"])
            if online != expected_online:
                raise SystemExit("bench: box_list of %s has online %s, expected %s" % (manual, online, expected_online))
        return times


def summary(times):
    return {"runs": len(times), "medianMs": round(statistics.median(times), 1), "maxMs": round(max(times), 1),
            "minMs": round(min(times), 1)}


def main():
    if not os.environ.get("BRAMBLE_NETNS"):
        raise SystemExit("box_list_slow: run inside scripts/netns-run (bench/run does that)")
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    single_runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    work = tempfile.mkdtemp(prefix="bramble-boxlist-bench-")
    boxes = []
    began = time.monotonic()
    try:
        # One copy for every configuration, so that a rebuild meanwhile changes nothing.
        shutil.copy(os.path.join(BUILD, "bramble-service"), work)
        for address in BOXES:
            boxes.append(start_box(address, address in HANGING))
        all_boxes = summary(time_box_list(work, "all", BOXES, runs))
        single = {}
        for address in BOXES:
            single[address] = summary(time_box_list(work, "single-" + address, [address], single_runs))
            single[address]["hanging"] = address in HANGING
        slowest = max(BOXES, key=lambda a: single[a]["medianMs"])
        reference = single[slowest]["medianMs"]
        limit = round(GOAL_FACTOR * reference, 1)
        sequential = round(sum(single[a]["medianMs"] for a in BOXES), 1)
        print(json.dumps({
            "boxes": len(BOXES), "hanging": sorted(HANGING), "connectTimeoutNs": CONNECT_TIMEOUT_NS,
            "all": all_boxes, "single": single, "slowestSingle": slowest, "slowestSingleMedianMs": reference,
            "sequentialSumMs": sequential, "limitMs": limit, "ratio": round(all_boxes["medianMs"] / reference, 3),
            "met": all_boxes["medianMs"] <= limit, "benchSeconds": round(time.monotonic() - began, 1)}))
    finally:
        for process in boxes:
            stop(process)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
