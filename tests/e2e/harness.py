"""Shared helpers of the end-to-end tests: starting bramble-service in a scratch folder, talking
HTTP to it on 127.0.0.1, and reading what it leaves behind (logger.log, config.json, output).

Every test that starts the service is meant to run inside a network namespace of its own
(scripts/run-tests does that), so nothing here ever talks to an address other than 127.0.0.1.
"""

import http.client
import ipaddress
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import api_description

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUILD_DIR = os.path.abspath(os.environ.get("BRAMBLE_BUILD") or os.path.join(REPO, "build"))

# Sanitizer builds start and answer much more slowly; every bound below is only there to stop a
# hang, never to judge speed.
SLOW_BUILD = "asan" in os.path.basename(BUILD_DIR)
START_TIMEOUT = 60.0 if SLOW_BUILD else 20.0
EXIT_TIMEOUT = 30.0 if SLOW_BUILD else 10.0
REQUEST_TIMEOUT = 30.0 if SLOW_BUILD else 10.0

LOG_NAME = "logger.log"
CONFIG_NAME = "config.json"
DEFAULT_CONFIG = (b'{"autoStart":false,"manualBox":null,"autoConnectList":null,'
                  b'"autoDisconnectList":null,"connectTimeout":5000000000}')
JSON_CONTENT_TYPE = "application/json; charset=utf-8"


def addresses_beyond_loopback():
    """Every address of this network namespace that is not loopback, as text; or why they could
    not be listed."""
    try:
        listed = subprocess.run(["ip", "-j", "addr", "show"], stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=10)
        interfaces = json.loads(listed.stdout) if listed.returncode == 0 else None
    except (OSError, ValueError, subprocess.TimeoutExpired) as error:
        return "the interfaces cannot be listed (ip -j addr: %s)" % error
    if interfaces is None:
        return "the interfaces cannot be listed (ip -j addr: %s)" % listed.stderr.strip()
    found = [info["local"] for interface in interfaces for info in interface.get("addr_info", [])
             if "local" in info and not ipaddress.ip_address(info["local"]).is_loopback]
    return ", ".join(found)


def require_network_namespace():
    """Stops the test run unless this process sits in a network namespace whose only addresses are
    loopback ones, as scripts/netns-run makes: the service broadcasts its discovery Ping from every
    local address, and every test process here opens sockets."""
    beyond = addresses_beyond_loopback()
    if beyond:
        raise SystemExit("run the tests inside a network namespace: bash scripts/netns-run python3 -m unittest ... "
                         "(or bash scripts/run-tests BUILD_DIR). Here they would reach the machine's networks; "
                         "addresses beyond loopback: %s" % beyond)


require_network_namespace()


# CI sets CI=true. A suite that skips exits 0 and counts as passed, so there a missing tool or
# program fails the suite; on a developer's machine it stays a visible skip.
UNDER_CI = os.environ.get("CI", "").lower() in ("true", "1")


def missing(reason):
    """Ends the test, or the class when called from setUpClass, for want of a tool or program: a
    failure under CI, a skip elsewhere."""
    if UNDER_CI:
        raise AssertionError("%s (CI=true: a test that cannot run fails)" % reason)
    raise unittest.SkipTest(reason)


def require_tool(name):
    """The path of the program name on PATH; missing() when there is none."""
    path = shutil.which(name)
    if path is None:
        missing("%s is not installed" % name)
    return path


def require_root(what):
    """missing() unless this process runs as root."""
    if os.geteuid() != 0:
        missing("%s needs root" % what)


def require_file(path, what):
    """path, when it exists; else missing("no <what>")."""
    if not os.path.exists(path):
        missing("no %s" % what)
    return path


def service_binary(build_dir=BUILD_DIR):
    for name in ("bramble-service", "bramble-service.exe"):
        path = os.path.join(build_dir, name)
        if os.path.exists(path):
            return path
    missing("no bramble-service binary in %s" % build_dir)


def make_scratch_dir(prefix="bramble-e2e-"):
    """A fresh folder, under BRAMBLE_SCRATCH when that is set."""
    parent = os.environ.get("BRAMBLE_SCRATCH") or None
    if parent:
        os.makedirs(parent, exist_ok=True)
    return tempfile.mkdtemp(prefix=prefix, dir=parent)


def free_port():
    """A port on 127.0.0.1 that nothing listens on right now (bound to port 0, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def occupy_port():
    """A listening socket on 127.0.0.1; the caller closes it. Returns (socket, port)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    return s, s.getsockname()[1]


def request(port, method, path, headers=None, body=None, timeout=REQUEST_TIMEOUT, connection=None):
    """One HTTP request to 127.0.0.1:port. headers is a dict or a list of pairs; the Host header is
    added only when the caller gives none. Returns (status, headers as a lower-cased dict, body bytes).

    With connection (an http.client.HTTPConnection) the request goes over that connection, which
    stays open for the caller.

    Every answer is checked against the API's description, docs/api.yaml (api_description.py): one
    that does not match it fails the test that asked."""
    pairs = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
    if isinstance(body, str):
        body = body.encode("utf-8")
    conn = connection or http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        names = {name.lower() for name, _ in pairs}
        if "host" not in names:
            conn.putheader("Host", "127.0.0.1:%d" % port)
        for name, value in pairs:
            conn.putheader(name, value)
        if body is not None and "content-length" not in names:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        response = conn.getresponse()
        data = response.read()
        answer_headers = {k.lower(): v for k, v in response.getheaders()}
        api_description.check_answer(method, path, response.status, answer_headers, data)
        return response.status, answer_headers, data
    finally:
        if connection is None:
            conn.close()


def raw_exchange(port, data, timeout=REQUEST_TIMEOUT):
    """Sends raw bytes, half-closes, and returns every byte the service answers until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the service may already have closed after answering
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def parse_status_line(raw):
    """(status code, header block text, body bytes) of a raw HTTP/1.x answer."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    return int(parts[1]), "\r\n".join(lines[1:]), body


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class Service:
    """One bramble-service process in a working folder of its own.

    args are the command-line options; when they hold no -p option, "-p <free port>" is added.
    env entries are added to (or, with None, removed from) the inherited environment.

    XDG_RUNTIME_DIR is the working folder unless env says otherwise, so that each service dials
    a front-end socket of its own (<workdir>/bramble-pipe) and never one that a parallel test or
    anything else on the machine listens on in /tmp; the driver emulator's default socket moves
    there too, which tests that run the emulator override with BRAMBLE_VHCI_SOCKET."""

    def __init__(self, workdir, args=(), env=None, binary=None, command_prefix=(), add_port=True):
        self.workdir = workdir
        self.binary = binary or service_binary()
        self.args = list(args)
        self.port = None
        if add_port and not any(a.lstrip("-").split("=")[0] == "p" for a in self.args if a.startswith("-")):
            self.port = free_port()
            self.args += ["-p", str(self.port)]
        self.env = dict(os.environ)
        self.env.pop("SENTRY_DSN", None)  # reporting stays off unless a test turns it on
        self.env["XDG_RUNTIME_DIR"] = os.path.abspath(workdir)
        for key, value in (env or {}).items():
            if value is None:
                self.env.pop(key, None)
            else:
                self.env[key] = value
        self.command = list(command_prefix) + [self.binary] + self.args
        self.stdout_path = os.path.join(workdir, "stdout.txt")
        self.stderr_path = os.path.join(workdir, "stderr.txt")
        self.process = None

    # Process control -------------------------------------------------------------------------

    def start(self):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(self.command, cwd=self.workdir, env=self.env, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=err, start_new_session=True)
        return self

    def wait_ready(self, timeout=START_TIMEOUT):
        """Waits until the port accepts connections. Fails (AssertionError) when the process ends
        first or nothing answers within timeout. Connects without sending a request, so that the
        log holds no entry for the probe."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            code = self.process.poll()
            if code is not None:
                raise AssertionError("bramble-service ended with status %s before answering; stderr: %r"
                                     % (code, self.stderr()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1.0):
                    return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("bramble-service did not answer on port %s within %s s" % (self.port, timeout))

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        """The exit status; AssertionError when the process is still running after timeout."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("bramble-service still runs after %s s" % timeout) from None

    def wait_exit_without_serving(self, timeout=EXIT_TIMEOUT):
        """Like wait_exit, while probing the port until the process has ended. Returns
        (exit status, whether any probe was accepted)."""
        deadline = time.monotonic() + timeout
        served = False
        while self.process.poll() is None and time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    served = True
            except OSError:
                pass
            time.sleep(0.02)
        return self.wait_exit(max(0.1, deadline - time.monotonic())), served

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            except PermissionError:
                self.process.kill()
        try:
            self.process.wait(timeout=EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass

    # What the process leaves behind ------------------------------------------------------------

    def path(self, name):
        return os.path.join(self.workdir, name)

    def stdout(self):
        return read_bytes(self.stdout_path).decode("utf-8", "replace")

    def stderr(self):
        return read_bytes(self.stderr_path).decode("utf-8", "replace")

    def log_text(self):
        path = self.path(LOG_NAME)
        return read_bytes(path).decode("utf-8") if os.path.exists(path) else ""

    def windows_binary(self):
        return self.binary.lower().endswith(".exe")

    def pipe_path(self):
        """Where this service dials its front-end: on Linux $XDG_RUNTIME_DIR/bramble-pipe, else
        /tmp/bramble-pipe; the Windows build's named pipe."""
        if self.windows_binary():
            return WINDOWS_PIPE
        return os.path.join(self.env.get("XDG_RUNTIME_DIR") or "/tmp", PIPE_NAME)

    def pipe_dialing_message(self):
        """The log message of a dial that finds no front-end (no socket file, no pipe; the
        Windows build's text is Wine's)."""
        if self.windows_binary():
            return "[pipe] dial front err: open %s: File not found." % WINDOWS_PIPE
        return "[pipe] dial front err: dial unix %s: connect: No such file or directory" % self.pipe_path()

    def log_lines(self, with_pipe_dialing=False):
        """The log's lines, less the entries of failed dials to a front-end that is not there
        (one every 3 s while no front-end listens at pipe_path(), which is how most tests run)
        unless with_pipe_dialing. Only failures for want of the front-end are left out."""
        lines = self.log_text().splitlines()
        if with_pipe_dialing:
            return lines
        return without_pipe_dialing(lines, self.pipe_dialing_message())

    def wait_log_lines(self, count, timeout=REQUEST_TIMEOUT):
        """The log lines (as log_lines() gives them) once there are at least count of them (the
        entry of a request is written after its answer has been sent)."""
        deadline = time.monotonic() + timeout
        lines = self.log_lines()
        while len(lines) < count and time.monotonic() < deadline:
            time.sleep(0.05)
            lines = self.log_lines()
        return lines

    def request_entries(self):
        """The request log's entries, one (status, method, path) per API request, in order."""
        entries = []
        for line in self.log_lines():
            parts = line.split("\t", 3)
            if len(parts) < 4 or parts[1] != "info":
                continue
            try:
                fields = json.loads(parts[3])
            except ValueError:
                continue
            if isinstance(fields, dict) and {"status", "method", "path", "cost"} <= fields.keys():
                entries.append((fields["status"], fields["method"], fields["path"]))
        return entries

    # HTTP ------------------------------------------------------------------------------------

    def request(self, method, path, headers=None, body=None, **kwargs):
        return request(self.port, method, path, headers=headers, body=body, **kwargs)

    def get_json(self, path="/api/config"):
        status, headers, body = self.request("GET", path)
        return status, headers, json.loads(body.decode("utf-8"))


class ServiceTestCase(unittest.TestCase):
    """Gives each test a scratch folder and stops every service the test started."""

    def setUp(self):
        super().setUp()
        self.scratch = make_scratch_dir()
        self.addCleanup(self._remove_scratch)

    def _remove_scratch(self):
        if os.environ.get("BRAMBLE_KEEP_SCRATCH"):
            sys.stderr.write("scratch folder kept: %s\n" % self.scratch)
            return
        shutil.rmtree(self.scratch, ignore_errors=True)

    def wine_env(self):
        """Environment for Wine: quiet, and a prefix of this test's own unless the run gives one
        (scripts/run-tests does); the wineserver of an own prefix is stopped afterwards."""
        env = {"WINEDEBUG": os.environ.get("WINEDEBUG", "-all")}
        if not os.environ.get("WINEPREFIX"):
            prefix = os.path.join(self.scratch, "wineprefix")
            env["WINEPREFIX"] = prefix
            self.addCleanup(subprocess.run, ["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        return env

    def new_workdir(self, config=None, name=None):
        """A fresh working folder; config (bytes or str) becomes its config.json when given."""
        workdir = tempfile.mkdtemp(prefix=(name or "work") + "-", dir=self.scratch)
        if config is not None:
            with open(os.path.join(workdir, CONFIG_NAME), "wb") as f:
                f.write(config.encode("utf-8") if isinstance(config, str) else config)
        return workdir

    def start_service(self, args=(), env=None, config=None, workdir=None, ready=True, **kwargs):
        service = Service(workdir or self.new_workdir(config=config), args=args, env=env, **kwargs)
        self.addCleanup(service.stop)
        service.start()
        if ready:
            service.wait_ready()
        return service

    def run_to_exit(self, args=(), env=None, config=None, workdir=None, timeout=EXIT_TIMEOUT, **kwargs):
        """Starts the service expecting it to end by itself; returns (service, exit status)."""
        service = self.start_service(args=args, env=env, config=config, workdir=workdir, ready=False, **kwargs)
        return service, service.wait_exit(timeout)

    def assertJsonAnswer(self, answer, status=200):
        """Checks status and content type of an answer and returns its decoded body."""
        got_status, headers, body = answer
        self.assertEqual(got_status, status, body)
        self.assertEqual(headers.get("content-type"), JSON_CONTENT_TYPE)
        return json.loads(body.decode("utf-8"), object_pairs_hook=list_pairs_dict)


def wait_for(what, probe, timeout, step=0.02):
    """probe()'s value once it is true; AssertionError naming what when it is not within timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %g s" % (what, timeout))
        time.sleep(step)


def status_value(pid, name):
    """A number of /proc/<pid>/status: a size in kB (VmRSS, VmHWM) or a count (Threads)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/status" % (name, pid))


def terminate(process, timeout=10):
    """Stops a helper process: TERM, then KILL when it does not end in time."""
    process.terminate()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


CONSOLE_STAMP = r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
MISSING_USB_IDS = re.compile(CONSOLE_STAMP + r"load usb ids fail, err: open usb\.ids: ")
USB_WATCH_START = re.compile(CONSOLE_STAMP + r"Start listening for usb events\n?$")


def without_native_diagnostics(text):
    """Standard error less what every start in a bare test folder prints there: the native client's
    own lines ("bramble: info: …"), as the attached-port count asks for the absent driver, the
    console line of discovery's start that says usb.ids is missing, and the USB change watcher's
    start line."""
    return "".join(line for line in text.splitlines(True)
                   if not line.startswith("bramble: ") and not MISSING_USB_IDS.match(line)
                   and not USB_WATCH_START.match(line))


PIPE_NAME = "bramble-pipe"
WINDOWS_PIPE = "\\\\.\\pipe\\" + PIPE_NAME


def without_pipe_dialing(lines, message):
    """Log lines less the info entries whose message is message."""
    entry = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\tinfo\t" + re.escape(message) + "$")
    return [line for line in lines if not entry.match(line)]


class OrderedPairs(dict):
    """A dict that also remembers the order in which members appeared in the JSON text."""

    def __init__(self, pairs):
        super().__init__(pairs)
        self.keys_in_order = [k for k, _ in pairs]


def list_pairs_dict(pairs):
    return OrderedPairs(pairs)
