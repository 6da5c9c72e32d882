"""The service's threads carry names that say what each does, so top -H and gdb tell them apart;
read from /proc/PID/task/*/comm while the service runs."""

import os
import time
import unittest

from harness import ServiceTestCase

# The long-lived threads that every service with -reconnect starts, and the pools that its first
# discovery pass and first request set to work.
EXPECTED = {"http io", "api worker", "reconnect", "resume watch", "pipe dial", "usb event", "udp discover",
            "timers", "short job"}
WAIT = 20.0


def thread_names(pid):
    """{tid: name} of the process's threads; a thread that ends while being read is left out."""
    names = {}
    task_dir = "/proc/%d/task" % pid
    for tid in os.listdir(task_dir):
        try:
            with open(os.path.join(task_dir, tid, "comm")) as f:
                names[int(tid)] = f.read().rstrip("\n")
        except FileNotFoundError:
            pass
    return names


class ThreadNamesTest(ServiceTestCase):
    def test_every_thread_but_the_main_one_is_named_for_its_work(self):
        service = self.start_service(args=["-reconnect=true"])
        pid = service.process.pid
        status, _, _ = service.request("GET", "/api/port")  # answered by an api worker
        self.assertEqual(status, 200)
        deadline = time.monotonic() + WAIT
        names = thread_names(pid)
        while not EXPECTED <= set(names.values()) and time.monotonic() < deadline:
            time.sleep(0.2)
            names = thread_names(pid)
        self.assertLessEqual(EXPECTED, set(names.values()))
        program = names.pop(pid)
        self.assertEqual(program, "bramble-service")
        unnamed = [tid for tid, name in names.items() if name == program]
        self.assertEqual(unnamed, [], "threads that keep the program's name: %s" % names)


if __name__ == "__main__":
    unittest.main()
