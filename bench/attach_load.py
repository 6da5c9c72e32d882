"""Attaches under way: GET /api/config latency while 20 clients keep GET /api/attach requests
running against a box simulator that delays each reply by 200 ms, beside the same latency without
them. The box simulator and the attaching clients run at a lower priority (nice 10), so that
what is measured is the service, not the load generators' use of the two processors. Run inside
a network namespace (bench/run does that). Prints one JSON object."""

import http.client
import json
import multiprocessing
import os
import shutil
import tempfile
import selectors
import socket
import time

import attach_stage

BOX = "127.0.0.2"
PORT = 18094
ATTACHERS = 20
BOX_DELAY = 0.2
SAMPLES = 2000


def get(path, timeout=30):
    return attach_stage.get(PORT, path, timeout)


def config_p99_ms():
    """GET /api/config SAMPLES times on one keep-alive connection; the 99th percentile."""
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    times = []
    for _ in range(SAMPLES):
        started = time.perf_counter()
        connection.request("GET", "/api/config")
        answer = connection.getresponse()
        body = answer.read()
        times.append((time.perf_counter() - started) * 1000)
        if answer.status != 200 or not body.startswith(b'{"code":200'):
            raise SystemExit("bench: GET /api/config answered %d %r" % (answer.status, body[:80]))
    connection.close()
    times.sort()
    return round(times[int(0.99 * len(times)) - 1], 3), round(times[len(times) // 2], 3), round(times[-1], 3)


def attach_clients(stop, counts):
    """In a process of its own, so that it shares no interpreter lock with the timing loop, and
    with one thread: ATTACHERS connections, each asking to attach a bus id of its own again and
    again as soon as the previous answer is in; the box refuses each after its delay."""
    os.nice(10)  # the load generator yields the processor to the service and the timing loop
    selector = selectors.DefaultSelector()

    def ask(index):
        sock = socket.create_connection(("127.0.0.1", PORT))
        sock.sendall(("GET /api/attach?ip=%s&busid=9-%d HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                      % (BOX, index)).encode())
        selector.register(sock, selectors.EVENT_READ, (index, time.perf_counter()))

    for index in range(ATTACHERS):
        ask(index)
    while not stop.is_set():
        for key, _ in selector.select(timeout=0.1):
            if key.fileobj.recv(65536):
                continue  # the answer ends when the service closes the connection
            selector.unregister(key.fileobj)
            key.fileobj.close()
            index, started = key.data
            with counts.get_lock():
                counts[0] += 1
                counts[1] += int((time.perf_counter() - started) * 1000)
            ask(index)
    for key in list(selector.get_map().values()):
        key.fileobj.close()


def measure_under_load():
    stop = multiprocessing.Event()
    counts = multiprocessing.Array("l", 2)
    load = multiprocessing.Process(target=attach_clients, args=(stop, counts))
    load.start()
    try:
        time.sleep(1)  # every client has its attach under way
        before = counts[0]
        p99, median, slowest = config_p99_ms()
        during = counts[0] - before
    finally:
        stop.set()
        load.join(timeout=30)
    return p99, median, slowest, during, (counts[1] / counts[0] if counts[0] else 0.0)


def main():
    if not os.environ.get("BRAMBLE_NETNS"):
        raise SystemExit("attach_load: run inside scripts/netns-run (bench/run does that)")
    work = tempfile.mkdtemp(prefix="bramble-attachload-bench-")
    processes = []
    try:
        processes = attach_stage.start(work, PORT, BOX, BOX_DELAY, box_prefix=("nice", "-n", "10"))
        alone_p99, alone_median, alone_max = config_p99_ms()
        p99, median, slowest, attaches, attach_ms = measure_under_load()
        print(json.dumps({"attachClients": ATTACHERS, "boxDelayMs": BOX_DELAY * 1000, "samples": SAMPLES,
                          "aloneP99Ms": alone_p99, "aloneMedianMs": alone_median, "aloneMaxMs": alone_max,
                          "p99Ms": p99, "medianMs": median, "maxMs": slowest,
                          "attachesDuringSamples": attaches, "attachMeanMs": round(attach_ms, 1),
                          "limitMs": 10, "met": p99 <= 10}))
    finally:
        for process in processes:
            process.terminate()
        for process in processes:
            process.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
