"""Attaches under way: GET /api/config latency while 20 clients keep GET /api/attach requests
running against a box simulator that delays each reply by 200 ms, beside the same latency without
them. Every attach answer is checked to be the refusal the service gives for a bus id the box does
not have, and the time each held its worker is recorded: the run fails on any other answer, or on
one sooner than the box's delay, so that the load is never a stream of instant errors. The box
simulator and the attaching clients run at a lower priority (nice 10), so that what is measured is
the service, not the load generators' use of the two processors. Run inside a network namespace
(bench/run does that). Prints one JSON object."""

import http.client
import json
import multiprocessing
import os
import shutil
import tempfile
import selectors
import socket
import statistics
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


# What the service answers an attach of a bus id the box does not have, once the box has refused
# the import: the refusal of tests/e2e/test_attach_without_driver.py, for this bus id.
REFUSAL_STATUS = 200
REFUSAL_TYPE = "application/json; charset=utf-8"
REFUSAL_BODY = '{"code":1008,"msg":"non-existent bus id: %s"}'
# A refusal is under a hundred bytes; anything this long is some other answer.
ANSWER_LIMIT = 16384


def refusal_fault(answer, busid):
    """Why answer (the bytes up to the close) is not the refusal for busid; None when it is."""
    if not answer:
        return "the service closed the connection without an answer"
    head, separator, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = lines[0].split(" ")
    headers = dict((name.strip().lower(), value.strip()) for name, _, value in (line.partition(":") for line in lines[1:]))
    expected_body = (REFUSAL_BODY % busid).encode()
    if (not separator or len(status) < 2 or status[1] != str(REFUSAL_STATUS)
            or headers.get("content-type") != REFUSAL_TYPE or headers.get("content-length") != str(len(body))
            or body != expected_body):
        return "expected %d %s with %r, got %r" % (REFUSAL_STATUS, REFUSAL_TYPE, expected_body, answer[:300])
    return None


def attach_clients(stop, counts, report):
    """In a process of its own, so that it shares no interpreter lock with the timing loop, and
    with one thread: ATTACHERS connections, each asking to attach a bus id of its own again and
    again as soon as the previous answer is in; the box refuses each after its delay. Every answer
    is checked; what each refusal held (request sent to its last byte) goes to report at the end,
    with the first unexpected answer, which also ends the load."""
    os.nice(10)  # the load generator yields the processor to the service and the timing loop
    selector = selectors.DefaultSelector()
    holds, fault = [], None

    def ask(index):
        busid = "9-%d" % index
        sock = socket.create_connection(("127.0.0.1", PORT))
        # Timed from before the send: this process runs at a low priority, and a time read after
        # it could come late and make an answer look sooner than the box's delay.
        sent = time.perf_counter()
        sock.sendall(("GET /api/attach?ip=%s&busid=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                      % (BOX, busid)).encode())
        selector.register(sock, selectors.EVENT_READ, {"index": index, "busid": busid, "sent": sent,
                                                       "last": sent, "answer": bytearray()})

    try:
        for index in range(ATTACHERS):
            ask(index)
        while fault is None and not stop.is_set():
            for key, _ in selector.select(timeout=0.1):
                asked = key.data
                try:
                    chunk = key.fileobj.recv(4096)
                except OSError as error:
                    fault = "bus id %s: %s before the answer was complete" % (asked["busid"], error)
                    break
                if chunk:
                    asked["answer"] += chunk
                    asked["last"] = time.perf_counter()
                    if len(asked["answer"]) > ANSWER_LIMIT:
                        fault = "bus id %s: an answer longer than %d bytes" % (asked["busid"], ANSWER_LIMIT)
                        break
                    continue  # the answer ends when the service closes the connection
                selector.unregister(key.fileobj)
                key.fileobj.close()
                fault = refusal_fault(bytes(asked["answer"]), asked["busid"])
                if fault is not None:
                    fault = "bus id %s: %s" % (asked["busid"], fault)
                    break
                holds.append((asked["last"] - asked["sent"]) * 1000)
                with counts.get_lock():
                    counts[0] += 1
                ask(asked["index"])
    except OSError as error:
        fault = "asking to attach: %s" % error
    finally:
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        report.send({"holdsMs": holds, "fault": fault})


def measure_under_load():
    stop = multiprocessing.Event()
    counts = multiprocessing.Array("l", 1)
    reader, writer = multiprocessing.Pipe(duplex=False)
    load = multiprocessing.Process(target=attach_clients, args=(stop, counts, writer))
    load.start()
    try:
        time.sleep(1)  # every client has its attach under way
        before = counts[0]
        p99, median, slowest = config_p99_ms()
        during = counts[0] - before
    finally:
        stop.set()
        report = reader.recv() if reader.poll(30) else {"holdsMs": [], "fault": "the attaching process did not report"}
        load.join(timeout=30)
    return p99, median, slowest, during, report


def refusal_figures(report):
    """The refusals' hold times; ends the benchmark when one was not the refusal expected, when
    none came, or when one came back sooner than the box's delay (the load did not wait on it)."""
    if report["fault"]:
        raise SystemExit("attach_load: unexpected answer to GET /api/attach: %s" % report["fault"])
    holds = sorted(report["holdsMs"])
    if not holds:
        raise SystemExit("attach_load: no GET /api/attach was answered: the load never reached the box")
    if holds[0] < BOX_DELAY * 1000:
        raise SystemExit("attach_load: a refusal came back after %.1f ms, sooner than the box's %d ms delay: "
                         "the load did not wait on the box" % (holds[0], BOX_DELAY * 1000))
    return {"count": len(holds), "medianMs": round(statistics.median(holds), 1), "minMs": round(holds[0], 1),
            "maxMs": round(holds[-1], 1), "meanMs": round(statistics.mean(holds), 1),
            "expected": {"status": REFUSAL_STATUS, "body": REFUSAL_BODY % "BUSID"}}


def main():
    if not os.environ.get("BRAMBLE_NETNS"):
        raise SystemExit("attach_load: run inside scripts/netns-run (bench/run does that)")
    work = tempfile.mkdtemp(prefix="bramble-attachload-bench-")
    processes = []
    try:
        processes = attach_stage.start(work, PORT, BOX, BOX_DELAY, box_prefix=("nice", "-n", "10"))
        alone_p99, alone_median, alone_max = config_p99_ms()
        p99, median, slowest, attaches, report = measure_under_load()
        refusals = refusal_figures(report)
        print(json.dumps({"attachClients": ATTACHERS, "boxDelayMs": BOX_DELAY * 1000, "samples": SAMPLES,
                          "aloneP99Ms": alone_p99, "aloneMedianMs": alone_median, "aloneMaxMs": alone_max,
                          "p99Ms": p99, "medianMs": median, "maxMs": slowest,
                          "attachesDuringSamples": attaches, "attachMeanMs": refusals["meanMs"],
                          "refusals": refusals, "limitMs": 10, "met": p99 <= 10}))
    finally:
        for process in processes:
            process.terminate()
        for process in processes:
            process.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
