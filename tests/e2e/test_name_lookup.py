"""Box addresses given by name, with a name server that never answers: lookups end at the
deadline of the connect they serve, so the API still answers."""

import json
import os
import shutil
import socket
import threading
import time
import unittest

from harness import BUILD_DIR, SLOW_BUILD, ServiceTestCase

NAME_SERVER = "127.0.0.53"
# The resolver's own patience: 30 s per try, five tries, for each of the two address families.
RESOLV_CONF = "nameserver %s\noptions timeout:30 attempts:5\n" % NAME_SERVER
# The service sees this resolver configuration in a mount namespace of its own.
WITH_RESOLV_CONF = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    'mount --bind "$0" /etc/resolv.conf && exec "$@"']
MARGIN = 15.0 if SLOW_BUILD else 5.0


class SilentNameServer:
    """Takes DNS queries on port 53 and answers none; counts them."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((NAME_SERVER, 53))
        self.sock.settimeout(0.2)
        self.queries = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                self.sock.recvfrom(4096)
                self.queries += 1
            except socket.timeout:
                pass

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


class NameLookupTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.dns = SilentNameServer()
        self.addCleanup(self.dns.close)
        work = self.new_workdir(name="resolver")
        self.resolv_conf = os.path.join(work, "resolv.conf")
        with open(self.resolv_conf, "w") as f:
            f.write(RESOLV_CONF)

    def start(self, config):
        work = self.new_workdir(config=json.dumps(config))
        shutil.copy(os.path.join(BUILD_DIR, "attacher"), work)
        return self.start_service(workdir=work, command_prefix=WITH_RESOLV_CONF + [self.resolv_conf])

    def timed_get(self, service, path):
        started = time.monotonic()
        status, _, body = service.request("GET", path, timeout=120)
        self.assertEqual(status, 200)
        return json.loads(body.decode("utf-8")), time.monotonic() - started

    def test_lookups_end_at_the_connect_deadline(self):
        # attach: the native connect allows 10 s; box list: each web request allows connectTimeout
        # (1 s here), the connect test 1 s and the device list 3 s.
        service = self.start({"manualBox": ["box-one.example"], "connectTimeout": 1000000000})
        cases = [
            ("/api/attach?ip=box-two.example&busid=1-1", 10.0, {"code": 100, "msg": "发生未知错误，错误码: 2"}),
            ("/api/box_list", 1.0 + 1.0 + 1.0 + 3.0, None),
        ]
        for path, allowed, answer in cases:
            with self.subTest(path=path):
                got, elapsed = self.timed_get(service, path)
                if answer is not None:
                    self.assertEqual(got, answer)
                else:
                    self.assertEqual(got["code"], 200)
                self.assertLess(elapsed, allowed + MARGIN)
        self.assertGreater(self.dns.queries, 0)  # the names did go to the silent server
        self.assertIn("bramble: error: failed to connect a remote host: box-two.example\n", service.stderr())


if __name__ == "__main__":
    unittest.main()
