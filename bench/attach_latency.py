"""Attach latency: GET /api/attach against the box simulator delaying each of its replies by d,
with the driver emulator, measured over repeated attach and detach cycles. Run inside a network
namespace (bench/run does that). Prints one JSON object."""

import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import attach_stage

BOX = "127.0.0.2"
PORT = 18090


def get(path):
    return attach_stage.get(PORT, path)


def main():
    if not os.environ.get("BRAMBLE_NETNS"):
        raise SystemExit("attach_latency: run inside scripts/netns-run (bench/run does that)")
    delay = float(sys.argv[1]) if len(sys.argv) > 1 else 0.02
    cycles = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    work = tempfile.mkdtemp(prefix="bramble-attach-bench-")
    processes = []
    try:
        processes = attach_stage.start(work, PORT, BOX, delay)
        times = []
        for _ in range(cycles):
            started = time.perf_counter()
            answer = get("/api/attach?ip=%s&busid=1-1" % BOX)
            times.append((time.perf_counter() - started) * 1000)
            if answer["code"] != 200:
                raise SystemExit("bench: attach answered %r" % answer)
            [port] = get("/api/port")["data"]
            get("/api/detach?ip=%s&busid=1-1&port=%s" % (BOX, port["port"]))
            time.sleep(0.05)  # let the box finish the release before the next import
        limit = 5 * delay * 1000 + 15
        print(json.dumps({"delayMs": delay * 1000, "cycles": cycles, "medianMs": round(statistics.median(times), 2),
                          "p90Ms": round(sorted(times)[int(0.9 * len(times)) - 1], 2),
                          "maxMs": round(max(times), 2), "limitMs": limit,
                          "met": statistics.median(times) <= limit}))
    finally:
        for process in processes:
            process.terminate()
        for process in processes:
            process.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
