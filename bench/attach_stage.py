"""What the attach benchmarks share: the box simulator with late replies, the driver emulator and
the service in a scratch folder, all on loopback inside the benchmark's namespace, and the calls
that wait for them and ask the service."""

import json
import os
import shutil
import subprocess
import sys
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build")


def get(port, path, timeout=30):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=timeout) as answer:
        return json.loads(answer.read())


def wait_for(check, what):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise SystemExit("bench: %s did not start" % what)


def start(work, port, box, delay, box_prefix=()):
    """Starts the three processes and waits until each answers; returns them, box first. box_prefix
    goes before the box simulator's command (a lower priority, say)."""
    shutil.copy(os.path.join(BUILD, "attacher"), work)
    socket_path = os.path.join(work, "vhci.sock")
    env = dict(os.environ, BRAMBLE_VHCI_SOCKET=socket_path)
    quiet = subprocess.DEVNULL
    processes = [
        subprocess.Popen(list(box_prefix) + [sys.executable, os.path.join(REPO, "tools/boxsim/boxsim.py"), "--devices",
                         os.path.join(REPO, "tools/boxsim/devices.sample.json"), "--listen", box,
                         "--reply-delay", str(delay)], stdout=subprocess.PIPE, stderr=quiet, text=True),
        subprocess.Popen([os.path.join(BUILD, "vhci-emu"), "--socket", socket_path], stdout=quiet, stderr=quiet),
        subprocess.Popen([os.path.join(BUILD, "bramble-service"), "-p", str(port)], cwd=work, env=env,
                         stdout=quiet, stderr=quiet),
    ]
    if not processes[0].stdout.readline().startswith("listening on"):
        raise SystemExit("bench: the box simulator did not start")
    wait_for(lambda: os.path.exists(socket_path), "vhci-emu")
    wait_for(lambda: get(port, "/api/config")["code"] == 200, "bramble-service")
    return processes
