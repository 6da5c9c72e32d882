"""Start-up time: from starting bramble-service to its first answered GET /api/config, against the
cost of starting /bin/true from this same client (fork and exec, the floor of any start). Each start
folder holds usb.ids (hwdata's list), which the service loads in the background. Each folder is
started twice: first empty, so that the service writes a new config.json (to a temporary file that
it flushes to disk, then renames, as every save), then again, reading that file, as every later
start does. Run inside a network namespace of its own (bench/run does that). Prints one JSON object.

    python3 bench/startup.py [STARTS]

The client retries its connection every millisecond; once one is accepted it sends the request and
reads the answer to its end (the service's own "code" 200 counts as answered)."""

import errno
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import box_list_slow as slow

PORT = 18093
USB_IDS = "/usr/share/misc/usb.ids"
GOAL_MS = 50
REQUEST = b"GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % PORT


def answer_once():
    """The whole answer to one request, or None while nothing listens yet."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        try:
            sock.connect(("127.0.0.1", PORT))
        except OSError as error:
            if error.errno == errno.ECONNREFUSED:
                return None
            raise
        sock.sendall(REQUEST)
        chunks = []
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def time_start(binary, folder):
    began = time.perf_counter()
    process = subprocess.Popen([binary, "-p", str(PORT)], cwd=folder,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            answer = answer_once()
            if answer is not None:
                break
            if process.poll() is not None:
                raise SystemExit("bench: bramble-service ended with status %s" % process.returncode)
            if time.perf_counter() - began > 20:
                raise SystemExit("bench: bramble-service did not listen within 20 s")
            time.sleep(0.001)
        elapsed = (time.perf_counter() - began) * 1000
        if b'"code":200' not in answer:
            raise SystemExit("bench: GET /api/config answered %r" % answer[:500])
        return elapsed
    finally:
        slow.stop(process)


def summary(times):
    return {"medianMs": round(statistics.median(times), 1), "minMs": round(min(times), 1),
            "p90Ms": round(sorted(times)[int(0.9 * (len(times) - 1))], 1), "maxMs": round(max(times), 1)}


def time_true():
    began = time.perf_counter()
    subprocess.run(["/bin/true"], stdin=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - began) * 1000


def main():
    if not os.environ.get("BRAMBLE_NETNS"):
        raise SystemExit("startup: run inside scripts/netns-run (bench/run does that)")
    starts = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    work = tempfile.mkdtemp(prefix="bramble-startup-bench-")
    try:
        shutil.copy(os.path.join(slow.BUILD, "bramble-service"), work)
        binary = os.path.join(work, "bramble-service")
        first, later, floors = [], [], []
        for n in range(starts):
            folder = os.path.join(work, "start-%d" % n)
            os.makedirs(folder)
            shutil.copy(USB_IDS, os.path.join(folder, "usb.ids"))
            floors.append(time_true())
            first.append(time_start(binary, folder))   # writes config.json
            later.append(time_start(binary, folder))   # reads the config.json the first one wrote
        result = {"starts": starts, "first": summary(first), "later": summary(later),
                  "trueMedianMs": round(statistics.median(floors), 2), "goalMs": GOAL_MS}
        result["met"] = result["first"]["medianMs"] <= GOAL_MS and result["later"]["medianMs"] <= GOAL_MS
        print(json.dumps(result))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
