"""The configuration file survives the service being killed while it saves: after every kill -9
the file holds exactly one whole record, either the one from before or one of those posted, and
the next start reads it; a temporary file left behind by a kill never stops a start."""

import json
import os
import random
import socket
import sys
import time
import unittest

import harness

TEMP_SUFFIX = ".tmp"

# Natively a post is read and saved within 2 to 20 ms, depending on its size; under ASan it takes
# several times that. Each kill comes at a random moment within MAX_DELAY of sending a burst of
# posts, so that kills land before, inside and after the saves (natively about half of them
# leave a temporary file behind).
KILLS = 100 if harness.SLOW_BUILD else 500
MAX_DELAY = 0.030 if harness.SLOW_BUILD else 0.008
MAX_BURST = 3


def encode(record):
    """The service's compact text of a record whose texts hold no HTML characters."""
    return json.dumps(record, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def envelope(saved):
    return b'{"code":200,"data":' + saved + b',"msg":"success"}'


def post_request(body):
    return (b"POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


class RecordMaker:
    """Whole records of widely varying size (from about 100 bytes to about 80 KB), each with a
    connectTimeout of its own so that no two records encode alike."""

    SIZES = [0, 1, 2, 5, 20, 100, 400, 1000]

    def __init__(self, rng):
        self.rng = rng
        self.serial = 0

    def text_list(self, make):
        count = self.rng.choice(self.SIZES)
        if count == 0:
            return self.rng.choice([None, []])
        return [make(i) for i in range(count)]

    def box(self, i):
        if self.rng.random() < 0.1:
            return "客厅-%d" % i
        return "10.%d.%d.%d" % (i // 65536 % 256, i // 256 % 256, i % 256)

    def device_key(self, i):
        return "%s:1-%s" % (self.box(i), ".".join(["1"] * self.rng.randrange(1, 40)))

    def __call__(self):
        self.serial += 1
        return {
            "autoStart": self.rng.random() < 0.5,
            "manualBox": self.text_list(self.box),
            "autoConnectList": self.text_list(self.device_key),
            "autoDisconnectList": self.text_list(self.device_key) if self.rng.random() < 0.3 else None,
            "connectTimeout": 1000000 + self.serial,
        }


def read_until_closed(sock, timeout=harness.REQUEST_TIMEOUT):
    """Every byte that reached sock before its peer went away."""
    sock.settimeout(timeout)
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


class KillWhileSavingTest(harness.ServiceTestCase):
    def test_every_kill_leaves_a_whole_record_that_the_next_start_reads(self):
        seed = int(os.environ.get("BRAMBLE_CRASH_SEED") or random.randrange(1 << 32))
        rng = random.Random(seed)
        make_record = RecordMaker(rng)
        workdir = self.new_workdir()
        config = os.path.join(workdir, harness.CONFIG_NAME)
        temp = config + TEMP_SUFFIX
        figures = {"temp left": 0, "temp partly written": 0, "newer record": 0}
        began = time.monotonic()
        for kill in range(KILLS + 1):
            context = "seed %d, kill %d of %d, in %s" % (seed, kill, KILLS, workdir)
            # When the kill before left a temporary file, it lies beside the file at this start.
            service = self.start_service(workdir=workdir)
            saved = harness.read_bytes(config)
            status, _, body = service.request("GET", "/api/config")
            self.assertEqual((status, body), (200, envelope(saved)), context)
            self.assertEqual(harness.read_bytes(config), saved, context)
            if kill == KILLS:
                break

            posted = [encode(make_record()) for _ in range(rng.randint(1, MAX_BURST))]
            caller = socket.create_connection(("127.0.0.1", service.port), timeout=harness.REQUEST_TIMEOUT)
            try:
                caller.sendall(b"".join(post_request(body) for body in posted))
                time.sleep(rng.uniform(0, MAX_DELAY))
                service.stop()  # SIGKILL
                answers = read_until_closed(caller)
            finally:
                caller.close()

            after = harness.read_bytes(config)
            try:
                json.loads(after.decode("utf-8"))
            except ValueError as e:
                self.fail("%s: the file does not decode (%s): %r" % (context, e, after[:300]))
            candidates = [saved] + posted
            self.assertIn(after, candidates, "%s: %d bytes, neither the record before nor a posted one: %r"
                          % (context, len(after), after[:300]))
            # Each answer is written after its save: an answered change is never lost.
            answered = answers.count(b"HTTP/1.1 ")
            self.assertEqual(answers.count(b"HTTP/1.1 200 "), answered, context)
            self.assertGreaterEqual(candidates.index(after), answered, context)
            if after != saved:
                figures["newer record"] += 1
            if os.path.exists(temp):
                figures["temp left"] += 1
                if harness.read_bytes(temp) not in posted:
                    figures["temp partly written"] += 1
        elapsed = time.monotonic() - began
        sys.stderr.write("\n%d kills in %.1f s (seed %d): %s\n" % (
            KILLS, elapsed, seed, ", ".join("%s %d" % item for item in figures.items())))
        # Some kills did land while a save was under way, and the next start met its leftover.
        self.assertGreater(figures["temp left"], 0, figures)


class LeftoverTemporaryFileTest(harness.ServiceTestCase):
    RECORD = (b'{"autoStart":true,"manualBox":["10.0.0.7"],"autoConnectList":null,'
              b'"autoDisconnectList":[],"connectTimeout":2500000000}')
    # (label, config.json before the start or None, leftover temporary file)
    CASES = [
        ("empty leftover", RECORD, b""),
        ("torn record", RECORD, RECORD[:37]),
        ("whole other record", RECORD, harness.DEFAULT_CONFIG),
        ("leftover larger than any save", RECORD, b"\xff\x00garbage" * 20000),
        ("kill while the first file was created", None, harness.DEFAULT_CONFIG[:20]),
    ]

    def test_leftover_neither_stops_the_start_nor_outlives_the_next_save(self):
        posted = b'{"autoStart":false,"manualBox":["box"],"autoConnectList":["box:1-1"],' \
                 b'"autoDisconnectList":null,"connectTimeout":7}'
        for label, contents, leftover in self.CASES:
            with self.subTest(label):
                workdir = self.new_workdir(config=contents)
                config = os.path.join(workdir, harness.CONFIG_NAME)
                with open(config + TEMP_SUFFIX, "wb") as f:
                    f.write(leftover)
                service = self.start_service(workdir=workdir)
                expected = contents if contents is not None else harness.DEFAULT_CONFIG
                status, _, body = service.request("GET", "/api/config")
                self.assertEqual((status, body), (200, envelope(expected)))
                self.assertEqual(harness.read_bytes(config), expected)
                status, _, body = service.request("POST", "/api/config", body=posted)
                self.assertEqual((status, body), (200, envelope(posted)))
                self.assertEqual(harness.read_bytes(config), posted)
                self.assertFalse(os.path.exists(config + TEMP_SUFFIX))
                service.stop()


if __name__ == "__main__":
    unittest.main()
