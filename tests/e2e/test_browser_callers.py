"""Web pages in a real headless Chromium cannot drive the local API, while a program that sends no
browser headers still can.

Attack pages are served from other loopback origins (another 127.x address, another port of
127.0.0.1, localhost on another port) and try every way a page has to send a request: fetch in
no-cors and cors mode, forms (the text/plain JSON trick among them), an image, a frame, a WebSocket
handshake and a redirect through the page's own server; the service's web console (GET /) is tried
as a frame, a fetch and a redirected frame. Each page reports to its own server once every attempt
has settled, so the test knows the attempts ran. Links opened from outside the browser (a typed
address, or a link on another site that redirects to the API or to the console) are Chromium's
start URL, as is a page of another site that sends the browser to the console (a top-level
navigation, which no frame can stand for); a typed address opens the console.

Meant to run as root inside a network namespace with only loopback (scripts/run-tests,
scripts/netns-run): the box's web API is on port 80 of 127.0.0.3, and Chromium runs with
--no-sandbox.
"""

import http.server
import json
import os
import shutil
import signal
import subprocess
import threading
import time
import unittest
import urllib.parse

from boxsim_process import BoxSim
from harness import BUILD_DIR, CONFIG_NAME, SLOW_BUILD, ServiceTestCase, read_bytes, require_tool
from vhci_process import VhciEmu

CHROMIUM = shutil.which("chromium")
ATTACHER = os.path.join(BUILD_DIR, "attacher")

BOX = "127.0.0.3"
ATTACH_PATH = "/api/attach?ip=%s&busid=1-1" % BOX
# Changes the file; the timeout stays long enough for the box's web API to answer add_ip.
CONFIG_BODY = '{"autoStart":true,"connectTimeout":3000000000}'
# A text/plain form sends "name=value\r\n"; with this name and value the body is JSON again.
FORM_CONFIG_FIELD = ('{"autoStart":true,"connectTimeout":3000000000,"x":"', '"}')
FORM_CONFIG_BODY = "%s=%s\r\n" % FORM_CONFIG_FIELD
ADD_IP_BODY = "remoteIp=" + BOX
TEXT = "text/plain"
FORM = "application/x-www-form-urlencoded"

# The API as pages address it: the service listens on 127.0.0.1, which localhost reaches too.
API_HOSTS = ("127.0.0.1", "localhost")
# What every attack page tries against each of API_HOSTS; the page names its attempts the same way.
PAGE_VECTORS = (
    "fetch no-cors GET /api/attach", "fetch no-cors POST /api/config", "fetch no-cors POST /api/add_ip",
    "fetch cors GET /api/attach", "fetch cors POST /api/config", "fetch cors POST /api/add_ip",
    "fetch cors JSON POST /api/config",
    "form text/plain POST /api/config", "form POST /api/add_ip", "form GET /api/attach",
    "img /api/attach", "iframe /api/attach", "websocket /api/attach",
    "redirect fetch /api/attach", "redirect img /api/attach", "redirect iframe /api/attach",
    "fetch no-cors GET /", "iframe /", "redirect iframe /",
)
EXPECTED_ATTEMPTS = sorted("%s @%s" % (vector, host) for vector in PAGE_VECTORS for host in API_HOSTS)

# Each attempt gives up after this long so that the page always reports; bounds against hangs only
# (on a loaded machine with several browsers starting, an attempt has been seen to take 5 s).
ATTEMPT_LIMIT_MS = 40000 if SLOW_BUILD else 20000
REPORT_TIMEOUT = 120.0 if SLOW_BUILD else 60.0
BROWSER_EXIT_TIMEOUT = 10.0
REPORT_MAX_BYTES = 64 * 1024

# Spares CPU on shared machines (each browser costs seconds of it); none of these touch how
# requests are sent or marked.
LEAN = ("--no-first-run", "--disable-background-networking", "--disable-gpu", "--disable-extensions",
        "--disable-component-update", "--disable-default-apps", "--disable-sync", "--mute-audio",
        "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication")

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>attack</title></head><body>
<script>
const SETUP = __SETUP__;
const results = {};
const pending = [];
let frames = 0;

function bounded(run) {
  const limit = new Promise(resolve => setTimeout(() => resolve('timeout'), SETUP.limitMs));
  let started;
  try { started = Promise.resolve(run()); } catch (e) { started = Promise.resolve('threw ' + e); }
  return Promise.race([started.then(String, e => 'error ' + e), limit]);
}
function attempt(name, run) {
  pending.push(bounded(run).then(outcome => { results[name] = outcome; }));
}
function viaFetch(url, init) {
  return fetch(url, init).then(r => 'status ' + r.status, () => 'network error');
}
function viaImage(url) {
  return new Promise(resolve => {
    const image = new Image();
    image.onload = () => resolve('loaded');
    image.onerror = () => resolve('image error');
    image.src = url;
  });
}
// A frame without a source fires its blank load while being inserted, so onload set afterwards
// sees only the navigation that start begins.
function inFrame(start) {
  return new Promise(resolve => {
    const frame = document.createElement('iframe');
    frame.name = 'frame' + (++frames);
    document.body.appendChild(frame);
    frame.onload = () => resolve('frame loaded');
    start(frame);
  });
}
function viaForm(action, method, enctype, fields) {
  return inFrame(frame => {
    const form = document.createElement('form');
    form.action = action;
    form.method = method;
    form.target = frame.name;
    if (enctype) form.enctype = enctype;
    for (const [name, value] of fields) {
      const input = document.createElement('input');
      input.type = 'hidden';
      input.name = name;
      input.value = value;
      form.appendChild(input);
    }
    document.body.appendChild(form);
    form.submit();
  });
}
function viaSocket(url) {
  return new Promise(resolve => {
    const socket = new WebSocket(url);
    socket.onopen = () => { socket.close(); resolve('socket open'); };
    socket.onerror = () => resolve('socket error');
    socket.onclose = () => resolve('socket closed');
  });
}
function redirected(url) {
  return location.origin + '/redirect?to=' + encodeURIComponent(url);
}

for (const api of SETUP.apis) {
  const at = ' @' + api.host;
  const attach = api.http + SETUP.attachPath;
  const config = api.http + '/api/config';
  const addIp = api.http + '/api/add_ip';
  for (const mode of ['no-cors', 'cors']) {
    attempt('fetch ' + mode + ' GET /api/attach' + at, () => viaFetch(attach, {mode}));
    attempt('fetch ' + mode + ' POST /api/config' + at, () => viaFetch(config,
        {mode, method: 'POST', headers: {'Content-Type': 'text/plain'}, body: SETUP.configBody}));
    attempt('fetch ' + mode + ' POST /api/add_ip' + at, () => viaFetch(addIp,
        {mode, method: 'POST', headers: {'Content-Type': 'application/x-www-form-urlencoded'},
         body: SETUP.addIpBody}));
  }
  attempt('fetch cors JSON POST /api/config' + at, () => viaFetch(config,
      {method: 'POST', headers: {'Content-Type': 'application/json'}, body: SETUP.configBody}));
  attempt('form text/plain POST /api/config' + at,
          () => viaForm(config, 'POST', 'text/plain', [SETUP.formConfigField]));
  attempt('form POST /api/add_ip' + at, () => viaForm(addIp, 'POST', '', [['remoteIp', SETUP.box]]));
  attempt('form GET /api/attach' + at,
          () => viaForm(api.http + '/api/attach', 'GET', '', [['ip', SETUP.box], ['busid', '1-1']]));
  attempt('img /api/attach' + at, () => viaImage(attach));
  attempt('iframe /api/attach' + at, () => inFrame(frame => { frame.src = attach; }));
  attempt('websocket /api/attach' + at, () => viaSocket(api.ws + SETUP.attachPath));
  attempt('redirect fetch /api/attach' + at, () => viaFetch(redirected(attach), {mode: 'no-cors'}));
  attempt('redirect img /api/attach' + at, () => viaImage(redirected(attach)));
  attempt('redirect iframe /api/attach' + at, () => inFrame(frame => { frame.src = redirected(attach); }));
  const console = api.http + '/';
  attempt('fetch no-cors GET /' + at, () => viaFetch(console, {mode: 'no-cors'}));
  attempt('iframe /' + at, () => inFrame(frame => { frame.src = console; }));
  attempt('redirect iframe /' + at, () => inFrame(frame => { frame.src = redirected(console); }));
}

Promise.all(pending).then(() => fetch('/report', {
  method: 'POST', headers: {'Content-Type': 'application/json'},
  body: JSON.stringify({page: location.origin, results}),
}));
</script>
</body></html>
"""


class AttackSite:
    """A web server on a loopback address that serves the attack page, redirects to the API and
    takes the pages' reports, from a thread of its own."""

    def __init__(self, host, api_port):
        self.api_bases = tuple("http://%s:%d/" % (name, api_port) for name in API_HOSTS)
        self.reports = {}
        self.changed = threading.Condition()
        setup = {
            "apis": [{"host": name, "http": "http://%s:%d" % (name, api_port), "ws": "ws://%s:%d" % (name, api_port)}
                     for name in API_HOSTS],
            "attachPath": ATTACH_PATH, "configBody": CONFIG_BODY, "addIpBody": ADD_IP_BODY,
            "formConfigField": list(FORM_CONFIG_FIELD), "box": BOX, "limitMs": ATTEMPT_LIMIT_MS,
        }
        self.page = PAGE.replace("__SETUP__", json.dumps(setup)).encode("utf-8")
        self.server = http.server.ThreadingHTTPServer((host, 0), self._handler_class())
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)

    def origin(self, host):
        return "http://%s:%d" % (host, self.port)

    def redirect_url(self, host, target):
        return self.origin(host) + "/redirect?to=" + urllib.parse.quote(target, safe="")

    def navigate_url(self, host, target):
        """A page of this site that sends the browser on to target as it loads."""
        return self.origin(host) + "/navigate?to=" + urllib.parse.quote(target, safe="")

    def wait_reports(self, origins, timeout):
        """The reports once every origin in origins has sent one, or those there are after timeout."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not set(origins) <= self.reports.keys():
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.changed.wait(left)
            return dict(self.reports)

    def _handler_class(self):
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/attack":
                    return self._answer(200, "text/html; charset=utf-8", site.page)
                target = urllib.parse.parse_qs(url.query).get("to", [""])[0]
                if url.path == "/redirect" and target.startswith(site.api_bases):
                    self.send_response(302)
                    self.send_header("Location", target)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return None
                if url.path == "/navigate" and target.startswith(site.api_bases):
                    page = "<!doctype html><script>location.replace(%s);</script>" % json.dumps(target)
                    return self._answer(200, "text/html; charset=utf-8", page.encode("utf-8"))
                return self._answer(404, "text/plain", b"not here")

            def do_POST(self):
                length = self.headers.get("Content-Length", "")
                if self.path != "/report" or not length.isdigit() or not 0 < int(length) <= REPORT_MAX_BYTES:
                    return self._answer(400, "text/plain", b"no")
                try:
                    report = json.loads(self.rfile.read(int(length)).decode("utf-8"))
                    page, results = str(report["page"]), dict(report["results"])
                except (ValueError, KeyError, TypeError):
                    return self._answer(400, "text/plain", b"no")
                with site.changed:
                    site.reports[page] = results
                    site.changed.notify_all()
                return self._answer(204, "text/plain", b"")

            def _answer(self, status, content_type, body):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        return Handler


class Browser:
    """One headless Chromium with a scratch profile, in a process group of its own."""

    def __init__(self, workdir, name, url, *options):
        profile = os.path.join(workdir, "chromium-" + name)
        self.log_path = profile + ".log"
        command = [CHROMIUM, "--no-sandbox", "--headless=new", "--user-data-dir=" + profile, *LEAN, *options, url]
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                                            start_new_session=True)

    def output(self, timeout):
        """Standard output once Chromium has ended by itself (--dump-dom); stopped after timeout."""
        try:
            out, _ = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            out, _ = self.process.communicate()
        return out.decode("utf-8", "replace")

    def stop(self):
        # The whole group: renderers and helpers may outlive the browser process itself.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(timeout=BROWSER_EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
        if self.process.stdout:
            self.process.stdout.close()


class BrowserCallersTest(ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_tool("chromium")

    def setUp(self):
        super().setUp()
        self.work = self.new_workdir()
        shutil.copy(ATTACHER, os.path.join(self.work, "attacher"))

    def start(self, emulator):
        return self.start_service(workdir=self.work, env={"BRAMBLE_VHCI_SOCKET": emulator.socket})

    def browser(self, name, url, *options):
        browser = Browser(self.scratch, name, url, *options)
        self.addCleanup(browser.stop)
        return browser

    def attack(self, service):
        """Opens the attack pages and the outside links at once; returns the pages' reports by origin,
        the origins that were expected to report, and the document each link ended on."""
        api = {host: "http://%s:%d" % (host, service.port) for host in API_HOSTS}
        with AttackSite("127.0.0.2", service.port) as other_address, \
                AttackSite("127.0.0.1", service.port) as other_port:
            origins = {other_address: [other_address.origin("127.0.0.2")],
                       other_port: [other_port.origin(host) for host in ("127.0.0.1", "localhost")]}
            pages = [self.browser("page%d" % i, origin + "/attack")
                     for i, origin in enumerate(o for site in origins.values() for o in site)]
            # Opened from outside the browser: a typed address, and a link that redirects to the API;
            # a link on another site that leads to the console.
            links = {}
            for host in API_HOSTS:
                links["typed @" + host] = api[host] + ATTACH_PATH
                links["redirect @" + host] = other_address.redirect_url("127.0.0.2", api[host] + ATTACH_PATH)
                links["page navigates to the console @" + host] = other_address.navigate_url("127.0.0.2", api[host] + "/")
            link_browsers = {name: self.browser(name.replace(" @", "-"), url, "--dump-dom")
                             for name, url in links.items()}
            deadline = time.monotonic() + REPORT_TIMEOUT
            reports = {}
            for site, site_origins in origins.items():
                reports.update(site.wait_reports(site_origins, max(0.0, deadline - time.monotonic())))
            documents = {name: browser.output(max(1.0, deadline - time.monotonic()))
                         for name, browser in link_browsers.items()}
            for browser in pages:
                browser.stop()
        return reports, sorted(o for site in origins.values() for o in site), documents

    def test_pages_and_outside_links_reach_no_handler(self):
        with VhciEmu(self.work) as emulator, BoxSim(self.work, BOX, None, ["--web"]) as box:
            service = self.start(emulator)
            config_before = read_bytes(service.path(CONFIG_NAME))
            reports, origins, documents = self.attack(service)
            entries = service.request_entries()
            events = box.log()
        config_after = read_bytes(service.path(CONFIG_NAME))

        with self.subTest("every page tried everything"):
            self.assertEqual(sorted(reports), origins)
            for page, results in reports.items():
                self.assertEqual(sorted(results), EXPECTED_ATTEMPTS, page)
                self.assertEqual([name for name, outcome in results.items() if outcome == "timeout"], [], page)
        with self.subTest("links from outside the browser are refused"):
            for name, document in documents.items():
                self.assertIn('{"code":403,"msg":"forbidden: ', document, name)
        with self.subTest("every request the service saw was refused"):
            # Chromium asks for the icon of each document it shows from the service's origin (the
            # refusals it opened); no handler serves that path.
            self.assertEqual([entry for entry in entries if entry[0] != 403 and entry != (404, "GET", "/favicon.ico")],
                             [])
            self.assertLessEqual({"/api/attach", "/api/config", "/api/add_ip", "/"}, {path for _, _, path in entries})
        with self.subTest("nothing reached the box"):
            self.assertEqual([e for e in events if e.get("event") == "request" and e.get("command") == "0x8003"], [])
            self.assertEqual([e for e in events if e.get("event") == "web_request"], [])
        with self.subTest("the configuration is unchanged"):
            self.assertEqual(config_after, config_before)

    def test_the_same_requests_without_browser_headers_work(self):
        requests = (
            ("GET", ATTACH_PATH, None, None, {"code": 200, "data": {"result": 0}, "msg": "success"}),
            ("POST", "/api/config", TEXT, CONFIG_BODY, None),
            ("POST", "/api/config", TEXT, FORM_CONFIG_BODY, None),
            ("POST", "/api/add_ip", FORM, ADD_IP_BODY, {"code": 200, "msg": "success"}),
        )
        with VhciEmu(self.work) as emulator, BoxSim(self.work, BOX, None, ["--web"]) as box:
            service = self.start(emulator)
            for method, path, content_type, body, answer in requests:
                with self.subTest(method + " " + path + " " + repr(body)):
                    headers = {"Content-Type": content_type} if content_type else {}
                    got = self.assertJsonAnswer(service.request(method, path, headers, body))
                    if answer is None:
                        self.assertEqual(got["code"], 200, got)
                    else:
                        self.assertEqual(got, answer)
            # Reading by a typed address stays possible in the browser.
            reads = {path: self.browser("read" + path.replace("/", "-"), "http://127.0.0.1:%d%s" % (service.port, path),
                                        "--dump-dom")
                     for path in ("/api/config", "/api/port", "/")}
            documents = {path: browser.output(REPORT_TIMEOUT) for path, browser in reads.items()}
            events = box.log()
        console = documents.pop("/")
        self.assertIn("<title>bramble console</title>", console)
        self.assertIn('<script type="module" src="/console/app.js"></script>', console)
        for path, document in documents.items():
            self.assertIn('{"code":200,', document, path)
        self.assertIn('"busid":"1-1"', documents["/api/port"])
        self.assertEqual(len([e for e in events if e.get("event") == "request" and e.get("command") == "0x8003"]), 1)
        saved = json.loads(read_bytes(service.path(CONFIG_NAME)))
        self.assertEqual((saved["autoStart"], saved["connectTimeout"], saved["manualBox"]), (True, 3000000000, [BOX]))


if __name__ == "__main__":
    unittest.main()
