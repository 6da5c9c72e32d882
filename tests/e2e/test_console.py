"""The web console (GET /) in a real headless Chromium driven with Selenium, against the service, the
box simulator and the driver emulator in the test's network namespace: what the page lists, the
actions it runs, the service's own texts it shows, the origin it keeps to, its layout from 360 px
to a desktop in light and dark, its accessibility (axe-core, WCAG 2.1 A and AA), its live
updates from GET /api/events, and what it lets a caller do who may only look: the browser then runs
as a local account that the suite makes (useradd, setpriv) and removes again, since the service
knows its callers from the kernel's owner of each connection. The files themselves are checked
over plain HTTP first.

Expected values come from the simulator's device file, usb.ids and the service's own answers; the
screenshots are kept under the build folder (console-screenshots/)."""

import html.parser
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import console_browser as browser
from boxsim_process import SAMPLE_DEVICES, BoxSim
from harness import (BUILD_DIR, REPO, CONFIG_NAME, SLOW_BUILD, Service, ServiceTestCase, make_scratch_dir, read_bytes,
                     require_root, require_tool, wait_for)
from vhci_process import VhciEmu

CONSOLE_DIR = os.path.join(REPO, "web", "console")
ATTACHER = os.path.join(BUILD_DIR, "attacher")
CLIENT = os.path.join(BUILD_DIR, "bramble")
USB_IDS = "/usr/share/misc/usb.ids"
MAX_CONSOLE_BYTES = 100 * 1024
CONTENT_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml; charset=utf-8"}
POLICY = {
    "content-security-policy": "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                               "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
}

BOX = "127.0.0.3"
OTHER_BOX = "127.0.0.4"
FOUND_BOX = "127.0.0.2"
SILENT_BOX = "127.0.0.9"  # added by address, nothing listens there
CHINESE_NAME = "中文串口"
IN_USE_BY = "192.168.1.40"
# Bounds against hangs; a loaded machine with a browser starting takes seconds for what is instant.
WAIT = 60.0 if SLOW_BUILD else 20.0
# How soon a change made elsewhere must show on the open page. A sanitizer build answers several
# times slower: there the bound only stops a hang.
LIVE_LIMIT = 5.0 if SLOW_BUILD else 1.0
# How soon a page opened again renders, against a minute's wait for a connection.
REOPEN_LIMIT = 30.0 if SLOW_BUILD else 10.0

# The page as the tests read it: one record per device row and per box, taken in one go so that a
# re-render cannot split a reading.
READ_ROWS = """
return [...document.querySelectorAll('li.device')].map(row => ({
  box: row.dataset.box, busid: row.dataset.busid, state: row.dataset.state,
  stateText: row.querySelector('.device-state').textContent,
  name: row.querySelector('.device-name').textContent,
  meta: row.querySelector('.device-meta').textContent,
  autoConnect: row.querySelector('[data-flag=autoConnect]').checked,
  autoDisconnect: row.querySelector('[data-flag=autoDisconnect]').checked,
  buttons: [...row.querySelectorAll('button')].filter(b => !b.hidden).map(b => b.textContent),
  disabled: [...row.querySelectorAll('button, input')].filter(e => !e.hidden && e.disabled).length,
  progress: row.querySelector('.progress').textContent,
  progressKind: row.querySelector('.progress').dataset.kind || ''}));
"""
READ_BOXES = """
return [...document.querySelectorAll('article.box')].map(box => ({
  box: box.dataset.box, title: box.querySelector('h3').textContent,
  online: box.querySelector('.badge').textContent,
  removable: !!box.querySelector('[data-action=remove-box]'),
  rows: box.querySelectorAll('li.device').length}));
"""
# Every control of the page changes something. Each is named here by what it does; the page of a
# service with BOX added by address and one of its devices attached has every one of them (a row
# keeps the buttons that its state hides).
READ_CONTROLS = """
return [...document.querySelectorAll('button, input, select, textarea')].map(e => ({
  control: e.dataset.action ? (e.closest('#port-list') ? 'port ' : '') + e.dataset.action :
    e.dataset.flag || e.id || e.form.id + ' ' + e.type,
  disabled: e.hasAttribute('disabled') && e.disabled,
  shown: !e.closest('[hidden]')}));
"""
CHANGE_CONTROLS = {"attach", "detach", "release", "autoConnect", "autoDisconnect", "remove-box", "port detach",
                   "add-box-address", "add-box submit", "connect-timeout", "auto-start", "settings-form submit"}
READ_ACCESS = """
const line = document.getElementById('access');
return {shown: !line.hidden && line.getClientRects().length > 0, text: line.textContent,
        mayChange: document.body.dataset.mayChange};
"""
# What the service answers the page about its caller, asked by the page itself, so over a
# connection of the browser's.
ASK_FROM_PAGE = """
const done = arguments[arguments.length - 1];
fetch(arguments[0], {cache: 'no-store'}).then(r => r.json()).then(done, e => done({error: String(e)}));
"""
# The local account and group the reader's tests make, unique to this run.
TAG = "bc%d" % (os.getpid() % 100000)
ACCOUNT_TOOLS = ("useradd", "userdel", "groupadd", "groupdel", "gpasswd", "setpriv", "getent")


def sample_devices():
    """The sample devices, 2-1 in use by another computer, and 2-2 with a vendor id usb.ids does not
    know and a Chinese product text, which the page then shows as its name."""
    with open(SAMPLE_DEVICES) as f:
        devices = json.load(f)["devices"]
    chinese = dict(devices[2], busId="2-2", path=devices[2]["path"][:-1] + "2", devnum=3, idVendor="0xfff0",
                   idProduct="0x0001", product=CHINESE_NAME, status=1, clientHost="")
    devices[2].update(status=2, clientHost=IN_USE_BY)
    return devices + [chinese]


def usb_ids_names():
    """{(vid, pid): (vendor, product)} and {vid: vendor} from usb.ids, the list the service names by."""
    vendors, products, vendor = {}, {}, None
    with open(USB_IDS, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("C "):
                break  # the device classes follow the vendors
            if re.match(r"^[0-9a-f]{4}  ", line):
                vendor = line[:4]
                vendors[vendor] = line[6:].strip()
            elif vendor and re.match(r"^\t[0-9a-f]{4}  ", line):
                products[(vendor, line[1:5])] = line[7:].strip()
    return vendors, products


def expected_name(device, vendors, products):
    vid, pid = device["idVendor"][2:], device["idProduct"][2:]
    if vid in vendors and (vid, pid) in products:
        return "%s %s" % (vendors[vid], products[(vid, pid)])
    return device["product"]


def cjk_families():
    """The font families fontconfig says have the glyphs of Chinese, under each of their names."""
    listed = subprocess.run(["fc-list", ":lang=zh", "family"], capture_output=True, text=True, timeout=30).stdout
    return {name.strip() for line in listed.splitlines() for name in line.split(",") if name.strip()}


class MarkupCheck(html.parser.HTMLParser):
    """Collects what a page must not have under a policy without 'unsafe-inline'."""

    def __init__(self):
        super().__init__()
        self.problems = []
        self.scripts = []
        self.open_script = False

    def handle_starttag(self, tag, attrs):
        names = {name for name, _ in attrs}
        if tag == "script":
            self.scripts.append(dict(attrs).get("src"))
            self.open_script = True
        if tag == "style":
            self.problems.append("a <style> element")
        for name in names:
            if name == "style" or name.startswith("on"):
                self.problems.append("%s attribute on <%s>" % (name, tag))

    def handle_endtag(self, tag):
        if tag == "script":
            self.open_script = False

    def handle_data(self, data):
        if self.open_script and data.strip():
            self.problems.append("inline script")


class ConsoleFilesTest(ServiceTestCase):
    def test_the_page_and_its_files_are_served_as_built_in_with_a_policy_of_their_own_origin(self):
        service = self.start_service()
        names = sorted(os.listdir(CONSOLE_DIR))
        total = 0
        for name in names:
            path = "/" if name == "index.html" else "/console/" + name
            with self.subTest(path):
                status, headers, body = service.request("GET", path)
                self.assertEqual(status, 200)
                self.assertEqual(body, read_bytes(os.path.join(CONSOLE_DIR, name)))
                self.assertEqual(headers.get("content-type"), CONTENT_TYPES[os.path.splitext(name)[1]])
                self.assertEqual({key: headers.get(key) for key in POLICY}, POLICY)
                total += len(body)
        self.assertLessEqual(total, MAX_CONSOLE_BYTES)
        self.assertIn("index.html", names)

        check = MarkupCheck()
        check.feed(read_bytes(os.path.join(CONSOLE_DIR, "index.html")).decode("utf-8"))
        self.assertEqual(check.problems, [])
        self.assertEqual(check.scripts, ["/console/app.js"])

        for method, path in (("GET", "/console/nope.js"), ("GET", "/console/"), ("GET", "/index.html"),
                             ("POST", "/"), ("GET", "/console/app.js/")):
            with self.subTest(method + " " + path):
                status, headers, body = service.request(method, path)
                self.assertEqual((status, headers.get("content-type"), body), (404, "text/plain", b"404 page not found"))


class ConsoleCase(ServiceTestCase):
    """One browser for the class; per test a service with the driver emulator and a box added by
    address (BOX), with usb.ids in its folder."""

    # The local account the browser runs as (a pwd entry); None for this process's own, root.
    account = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        browser.require_browser()
        cls.browser_dir = cls.make_browser_dir()
        cls.driver = browser.open_browser(cls.browser_dir, account=cls.account)

    @classmethod
    def make_browser_dir(cls):
        return make_scratch_dir("bramble-console-")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.browser_dir, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        # The page an earlier test left would go on asking its stopped service for events.
        self.driver.get("about:blank")
        browser.show_as(self.driver, 1280, "light")
        self.vendors, self.products = usb_ids_names()

    def start(self, config=None, box_options=(), args=(), boxes=(), env=None):
        """The service with BOX (and the boxes given as (address, options)) running; returns it."""
        config = dict({"manualBox": [BOX]}, **(config or {}))
        self.work = self.new_workdir(config=json.dumps(config))
        shutil.copy(ATTACHER, os.path.join(self.work, "attacher"))
        shutil.copy(USB_IDS, os.path.join(self.work, "usb.ids"))
        self.emulator = self.enter(VhciEmu(self.work))
        self.box = self.enter(BoxSim(self.work, BOX, sample_devices(), ["--web", *box_options]))
        self.others = {address: self.enter(BoxSim(self.work, address, sample_devices(), ["--web", *options]))
                       for address, options in boxes}
        self.service = self.start_service(workdir=self.work, args=args,
                                          env=dict(env or {}, BRAMBLE_VHCI_SOCKET=self.emulator.socket))
        return self.service

    def enter(self, context):
        value = context.__enter__()
        self.addCleanup(context.__exit__, None, None, None)
        return value

    def api(self, path, body=None):
        """The envelope of a request the way a program sends it (no browser headers)."""
        if body is None:
            status, _, answer = self.service.request("GET", path, timeout=WAIT)
        else:
            status, _, answer = self.service.request("POST", path, {"Content-Type": "application/json"},
                                                     json.dumps(body), timeout=WAIT)
        self.assertEqual(status, 200, answer)
        return json.loads(answer.decode("utf-8"))

    def ports(self):
        return self.api("/api/port")["data"] or []

    def config(self):
        return self.api("/api/config")["data"]

    def open_page(self):
        """Opens the console and waits for its first full render."""
        self.driver.get("http://127.0.0.1:%d/" % self.service.port)
        browser.wait_until(self.driver, "the page's first render",
                           lambda d: d.execute_script("return document.body.dataset.reads"), WAIT)
        return self.driver

    def rows(self):
        return {(row["box"], row["busid"]): row for row in self.driver.execute_script(READ_ROWS)}

    def row(self, busid, box=BOX):
        return self.rows().get((box, busid))

    def wait_row(self, what, busid, probe, timeout=WAIT, box=BOX):
        """The row once probe(row) holds."""
        return browser.wait_until(self.driver, what, lambda d: (lambda r: r if r and probe(r) else None)(
            self.row(busid, box)), timeout)

    def click(self, busid, name, box=BOX):
        """Clicks the row's button whose accessible name is name."""
        selector = 'li.device[data-box="%s"][data-busid="%s"]' % (box, busid)

        def press(driver):
            row = driver.find_element("css selector", selector)
            for button in row.find_elements("css selector", "button, input[role=switch]"):
                if button.is_displayed() and button.accessible_name == name:
                    button.click()
                    return True
            return False
        browser.wait_until(self.driver, "%s on %s" % (name, busid), press, WAIT)

    def attach_here(self, busid):
        self.assertEqual(self.api("/api/attach?ip=%s&busid=%s" % (BOX, busid))["code"], 200)
        [port] = [p for p in self.ports() if p["busid"] == busid]
        return port

    def ask_from_page(self, path):
        """The envelope the service answers to a GET of path from the open page."""
        answer = self.driver.execute_async_script(ASK_FROM_PAGE, path)
        self.assertNotIn("error", answer)
        return answer

    def assertControls(self, disabled, expected=CHANGE_CONTROLS):
        """Every control of the page there, each disabled or not, in the page and in what screen
        readers are given."""
        # The devices of a box may come with a later read than the page's first.
        entries = browser.wait_until(self.driver, "the page's controls", lambda d: (
            lambda entries: entries if {entry["control"] for entry in entries} == set(expected) else None)(
            d.execute_script(READ_CONTROLS)), WAIT)
        states = {}
        for entry in entries:
            states.setdefault(entry["control"], set()).add(entry["disabled"])
        self.assertEqual(states, dict.fromkeys(expected, {disabled}))
        spoken = browser.accessible_controls(self.driver)
        self.assertEqual(len(spoken), sum(entry["shown"] for entry in entries), spoken)
        self.assertEqual({role for role, _, _ in spoken}, {"button", "switch", "textbox", "spinbutton"})
        self.assertEqual([control for control in spoken if control[2] != disabled], [])

    def access_line(self):
        return self.driver.execute_script(READ_ACCESS)


class ConsolePageTest(ConsoleCase):
    def test_the_boxes_and_their_devices_with_their_states(self):
        config = {"manualBox": [BOX, SILENT_BOX], "connectTimeout": 3000000000, "autoStart": True}
        service = self.start(config=config, boxes=[(FOUND_BOX, ["--udp"])])
        wait_for("discovery's first pass", lambda: "\tudp finished" in service.log_text(), WAIT)
        port = self.attach_here("1-1")
        # Set here rather than in the file, where auto-connect would attach the device at start.
        for busid, connect, disconnect in (("1-2", True, False), ("2-1", False, True)):
            self.assertEqual(self.api("/api/set_device_auto", {"remoteIp": BOX, "busid": busid, "autoConnect": connect,
                                                               "autoDisconnect": disconnect})["code"], 200)
        listed = self.api("/api/box_list")["data"]
        self.assertEqual(sorted(listed), sorted([BOX, SILENT_BOX, FOUND_BOX]))
        driver = self.open_page()

        boxes = {entry["box"]: entry for entry in driver.execute_script(READ_BOXES)}
        for address, entry in listed.items():
            with self.subTest(box=address):
                self.assertEqual(boxes[address], {
                    "box": address, "title": entry["hostname"] or address,
                    "online": "online" if entry["online"] else "offline", "removable": entry["manual"],
                    "rows": len(entry["usbList"])})
        self.assertEqual(boxes[SILENT_BOX]["online"], "offline")
        self.assertFalse(boxes[FOUND_BOX]["removable"])

        states = {"1-1": ("here", "attached here, port %d" % int(port["port"]), ["Detach"]),
                  "1-2": ("free", "free", ["Attach"]),
                  "2-1": ("elsewhere", "in use by " + IN_USE_BY, ["Attach", "Release"]),
                  "2-2": ("free", "free", ["Attach"])}
        rows = self.rows()
        for address in (BOX, FOUND_BOX):
            for device, record in zip(sample_devices(), listed[address]["usbList"]):
                busid = device["busId"]
                here = address == BOX
                state, text, buttons = states[busid] if here else (
                    ("elsewhere", "in use by " + IN_USE_BY, ["Attach", "Release"]) if busid == "2-1" else
                    ("free", "free", ["Attach"]))
                with self.subTest(box=address, busid=busid):
                    row = rows[(address, busid)]
                    self.assertEqual((row["state"], row["stateText"], row["buttons"]), (state, text, buttons))
                    self.assertEqual(row["name"], expected_name(device, self.vendors, self.products))
                    ids = "%s:%s" % (device["idVendor"][2:], device["idProduct"][2:])
                    self.assertEqual(row["meta"], "bus %s · %s · %s" % (busid, ids, record["speed"]))
                    self.assertEqual((row["autoConnect"], row["autoDisconnect"]),
                                     (here and busid == "1-2", here and busid == "2-1"))
        self.assertEqual(len(rows), sum(len(entry["usbList"]) for entry in listed.values()))

        with self.subTest("buttons are named for what they do"):
            names = browser.wait_until(driver, "the buttons' names", lambda d: [
                button.accessible_name for button in d.find_elements("css selector", "li.device button")
                if button.is_displayed()], WAIT)
            self.assertEqual(sorted(set(names)), ["Attach", "Detach", "Release"])
            self.assertEqual(len(names), sum(len(row["buttons"]) for row in rows.values()))
        with self.subTest("the attached port"):
            ports = driver.execute_script(
                "return [...document.querySelectorAll('#port-list li')].map(li => [li.dataset.port, li.textContent]);")
            self.assertEqual(len(ports), 1, ports)
            self.assertEqual(ports[0][0], port["port"])
            self.assertIn("Port %d · %s bus 1-1" % (int(port["port"]), BOX), ports[0][1])
        with self.subTest("the settings"):
            self.assertEqual(driver.find_element("id", "connect-timeout").get_attribute("value"), "3")
            self.assertTrue(driver.find_element("id", "auto-start").is_selected())
        with self.subTest("no kept devices without -reconnect"):
            self.assertFalse(driver.find_element("id", "wanted").is_displayed())
        with self.subTest("Chinese is drawn with a font that has its glyphs"):
            fonts = browser.fonts_drawn(driver, 'li.device[data-box="%s"][data-busid="2-2"] .device-name' % BOX)
            self.assertEqual(sum(fonts.values()), len(CHINESE_NAME), fonts)
            self.assertLessEqual(set(fonts), cjk_families(), fonts)

    def test_with_reconnect_the_kept_devices_are_listed_with_their_state(self):
        self.start(args=["-reconnect"])
        self.attach_here("1-1")
        wanted = self.api("/api/reconnect")["data"]
        driver = self.open_page()
        listed = browser.wait_until(driver, "the kept devices", lambda d: d.execute_script(
            "const part = document.getElementById('wanted');"
            "return !part.hidden && [...part.querySelectorAll('li')].map(li => [li.dataset.key, li.textContent]);"),
            WAIT)
        self.assertEqual([key for key, _ in listed], [entry["key"] for entry in wanted])
        self.assertTrue(listed[0][1].startswith("%s:1-1 · attached" % BOX), listed)

    def test_actions_change_the_service_and_the_page(self):
        self.start(boxes=[(OTHER_BOX, [])])
        self.open_page()
        port_of = lambda busid: next((p for p in self.ports() if p["busid"] == busid), None)  # noqa: E731
        released = lambda busid: [e for e in self.box.log() if e.get("event") == "release" and e.get("busid") == busid]  # noqa: E731,E501
        # (what, bus id, control's accessible name, the service's state afterwards, the row afterwards)
        steps = [
            ("attach", "1-1", "Attach", lambda: port_of("1-1"),
             lambda row: row["state"] == "here" and row["stateText"] == "attached here, port %d" % int(port_of("1-1")["port"])),
            ("detach", "1-1", "Detach", lambda: port_of("1-1") is None,
             lambda row: row["state"] == "free" and row["buttons"] == ["Attach"]),
            ("release", "2-1", "Release", lambda: released("2-1"),
             lambda row: (row["progressKind"], row["progress"]) == ("done", "Released by the box.")),
            ("auto-connect on", "1-2", "Auto-connect", lambda: self.config()["autoConnectList"] == [BOX + ":1-2"],
             lambda row: row["autoConnect"] and not row["autoDisconnect"] and row["progressKind"] == "done"),
            ("auto-disconnect on", "1-2", "Auto-disconnect",
             lambda: self.config()["autoDisconnectList"] == [BOX + ":1-2"],
             lambda row: row["autoConnect"] and row["autoDisconnect"]),
            ("auto-connect off", "1-2", "Auto-connect", lambda: self.config()["autoConnectList"] is None,
             lambda row: not row["autoConnect"] and row["autoDisconnect"]),
        ]
        for what, busid, control, service_state, page_state in steps:
            with self.subTest(what):
                before = int(self.driver.execute_script("return document.body.dataset.reads"))
                self.click(busid, control)
                wait_for("the service after " + what, service_state, WAIT)
                # The page shows what it read back from the service after the action.
                self.wait_row(what + " on the page", busid, lambda row: page_state(row) and int(
                    self.driver.execute_script("return document.body.dataset.reads")) > before)
        with self.subTest("the switches are what the box list says"):
            [device] = [d for d in self.api("/api/box_list")["data"][BOX]["usbList"] if d["busid"] == "1-2"]
            row = self.row("1-2")
            self.assertEqual((row["autoConnect"], row["autoDisconnect"]), (device["autoConnect"], device["autoDisconnect"]))

        driver = self.driver
        with self.subTest("add a box"):
            field = driver.find_element("id", "add-box-address")
            field.send_keys(OTHER_BOX)
            driver.find_element("css selector", "#add-box button[type=submit]").click()
            wait_for("the box in the configuration", lambda: self.config()["manualBox"] == [BOX, OTHER_BOX], WAIT)
            browser.wait_until(driver, "the box on the page", lambda d: len(self.rows()) == 8 and d.find_element(
                "css selector", 'article.box[data-box="%s"]' % OTHER_BOX), WAIT)
            self.assertEqual(field.get_attribute("value"), "")
        with self.subTest("remove it"):
            driver.find_element("css selector", 'article.box[data-box="%s"] [data-action=remove-box]' % OTHER_BOX).click()
            wait_for("the box gone from the configuration", lambda: self.config()["manualBox"] == [BOX], WAIT)
            browser.wait_until(driver, "the box gone from the page", lambda d: not d.find_elements(
                "css selector", 'article.box[data-box="%s"]' % OTHER_BOX), WAIT)
        with self.subTest("settings"):
            timeout = driver.find_element("id", "connect-timeout")
            timeout.clear()
            timeout.send_keys("2.5")
            driver.find_element("id", "auto-start").click()
            driver.find_element("css selector", "#settings-form button[type=submit]").click()
            wait_for("the settings saved", lambda: (self.config()["connectTimeout"], self.config()["autoStart"]) ==
                     (2500000000, True), WAIT)
            saved = json.loads(read_bytes(self.service.path(CONFIG_NAME)))
            self.assertEqual((saved["connectTimeout"], saved["autoStart"]), (2500000000, True))
            browser.wait_until(driver, "the settings' note", lambda d: d.find_element("id", "settings-note").text ==
                               "Saved.", WAIT)

    def test_a_running_action_shows_its_elapsed_time(self):
        # Every reply of the box comes 1.5 s late: the import's too.
        self.start(box_options=["--reply-delay", "1.5"])
        self.open_page()
        self.click("1-2", "Attach")
        pattern = re.compile(r"^Attaching… (\d+\.\d) s$")
        first = self.wait_row("the attach under way", "1-2", lambda row: pattern.match(row["progress"]))
        self.assertEqual(first["progressKind"], "running")
        self.assertEqual(first["disabled"], 3)  # both switches and the Attach button wait
        later = self.wait_row("its time going on", "1-2", lambda row: pattern.match(row["progress"]) and float(
            pattern.match(row["progress"]).group(1)) >= float(pattern.match(first["progress"]).group(1)) + 0.3)
        self.assertEqual(later["progressKind"], "running")
        done = self.wait_row("the attach done", "1-2", lambda row: row["progressKind"] == "done")
        self.assertEqual(done["progress"], "Attached.")

    def test_refusals_show_the_services_own_text(self):
        self.start(box_options=["--import", "2-1=busy"])
        driver = self.open_page()
        self.click("2-1", "Attach")
        row = self.wait_row("the refusal", "2-1", lambda row: row["progressKind"] == "error")
        # The same request from a program gets the service's text that the page showed.
        refusal = self.api("/api/attach?ip=%s&busid=2-1" % BOX)
        self.assertNotEqual(refusal["code"], 200)
        self.assertEqual(row["progress"], refusal["msg"])

        driver.find_element("id", "add-box-address").send_keys(BOX)
        driver.find_element("css selector", "#add-box button[type=submit]").click()
        note = browser.wait_until(driver, "the refusal of a box listed already", lambda d: (lambda n: n if n.get_attribute(
            "data-kind") == "error" else None)(d.find_element("id", "add-box-note")), WAIT)
        listed_already = self.api("/api/add_ip", {"remoteIp": BOX})
        self.assertEqual((listed_already["code"], note.text), (503, listed_already["msg"]))
        fonts = browser.fonts_drawn(driver, "#add-box-note")
        self.assertEqual(sum(fonts.values()), len(listed_already["msg"]), fonts)
        self.assertLessEqual(set(fonts), cjk_families(), fonts)

    def test_the_page_asks_only_its_own_origin_and_keeps_to_its_policy(self):
        self.start()
        browser.requested_urls(self.driver)  # empties the log of earlier pages
        browser.console_messages(self.driver)
        self.open_page()
        self.click("1-2", "Attach")
        self.wait_row("the attach", "1-2", lambda row: row["state"] == "here")
        origin = "http://127.0.0.1:%d/" % self.service.port
        urls = browser.requested_urls(self.driver)
        self.assertEqual([url for url in urls if not url.startswith(origin)], [])
        for path in ("", "console/app.js", "console/console.css", "api/box_list", "api/attach?ip=%s&busid=1-2" % BOX):
            self.assertIn(origin + path, urls)
        self.assertEqual([m for m in browser.console_messages(self.driver) if "Content Security Policy" in m], [])

    def test_layout_from_360_px_to_a_desktop_in_light_and_dark(self):
        self.start()
        self.attach_here("1-1")
        driver = self.open_page()
        # (width, scheme, whether the background is dark)
        for width, scheme, dark in ((360, "light", False), (360, "dark", True), (1280, "light", False),
                                    (1280, "dark", True)):
            with self.subTest(width=width, scheme=scheme):
                browser.show_as(driver, width, scheme)
                layout = driver.execute_script(
                    "const c = getComputedStyle(document.body).backgroundColor.match(/[0-9.]+/g).map(Number);"
                    "return {scroll: document.documentElement.scrollWidth, inner: window.innerWidth,"
                    "        light: (0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]) / 255};")
                self.assertEqual(layout["inner"], width)
                self.assertLessEqual(layout["scroll"], width, "the page scrolls sideways")
                self.assertEqual(layout["light"] < 0.2, dark, layout)
                path = browser.full_screenshot(driver, os.path.join(
                    browser.SCREENSHOT_DIR, "console-%d-%s.png" % (width, scheme)))
                with open(path, "rb") as f:
                    header = f.read(24)
                self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(int.from_bytes(header[16:20], "big"), width)

    def test_no_accessibility_violations_with_devices_in_every_state(self):
        browser.require_axe()
        self.start(args=["-reconnect"], box_options=["--import", "2-1=busy"])
        self.attach_here("1-1")
        driver = self.open_page()
        self.click("2-1", "Attach")  # refused: the row shows the service's text as an error
        self.wait_row("the refusal", "2-1", lambda row: row["progressKind"] == "error")
        self.click("1-2", "Auto-connect")
        self.wait_row("the switch saved", "1-2", lambda row: row["progressKind"] == "done")
        self.assertEqual({row["state"] for row in self.rows().values()}, {"here", "free", "elsewhere"})
        self.assertTrue(driver.find_element("id", "wanted").is_displayed())
        for scheme in ("light", "dark"):
            for width in (360, 1280):
                with self.subTest(scheme=scheme, width=width):
                    browser.show_as(driver, width, scheme)
                    self.assertEqual(browser.run_axe(driver), [])

    def test_root_may_change_everything_and_reads_nothing_about_it(self):
        self.start()
        self.attach_here("1-1")
        self.open_page()
        self.assertEqual(self.ask_from_page("/api/whoami")["data"],
                         {"user": "root", "uid": 0, "mayChange": True, "group": "bramble"})
        self.assertControls(disabled=False)
        self.assertEqual(self.access_line(), {"shown": False, "text": "", "mayChange": "true"})

    def test_a_caller_the_service_cannot_name_is_told_so_and_may_only_look(self):
        # Without the look-up every caller is unknown, root's browser too; so is this test's own
        # request, and nothing is attached.
        self.start(env={"BRAMBLE_IDENTIFY_CALLERS": "0"})
        self.open_page()
        self.assertEqual(self.ask_from_page("/api/whoami")["data"],
                         {"user": None, "uid": None, "mayChange": False, "group": "bramble"})
        self.assertControls(disabled=True, expected=CHANGE_CONTROLS - {"port detach"})
        line = self.access_line()
        self.assertTrue(line["shown"], line)
        self.assertIn("cannot tell who you are", line["text"])
        self.assertIn("can look but not change", line["text"])
        self.assertIn("the group bramble", line["text"])
        self.assertEqual(len(self.rows()), len(sample_devices()))


class ConsoleLiveTest(ConsoleCase):
    """Needs GET /api/events: the page follows the service's events."""

    def mark_page(self):
        """Marks the open document; the mark is gone if the page is loaded again."""
        self.driver.execute_script("window.consoleTestMark = 'kept';")

    def assertNotReloaded(self):
        self.assertEqual(self.driver.execute_script("return window.consoleTestMark"), "kept")

    def wait_live(self, timeout=WAIT):
        browser.wait_until(self.driver, "the page following the events", lambda d: d.find_element(
            "id", "link-state").get_attribute("data-link") == "live", timeout)

    def client(self, *args):
        done = subprocess.run([CLIENT, "--port", str(self.service.port), *args], capture_output=True, text=True,
                              timeout=WAIT)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_changes_made_elsewhere_show_without_reloading_within_a_second(self):
        self.start()
        self.open_page()
        self.wait_live()
        self.mark_page()
        # (what, the change made through the API or bramble, what the page then shows)
        changes = [
            ("attach through the API", lambda: self.attach_here("1-1"),
             lambda: self.row("1-1")["state"] == "here"),
            ("detach with bramble", lambda: self.client("detach", BOX, "1-1"),
             lambda: self.row("1-1")["state"] == "free"),
            ("attach with bramble", lambda: self.client("attach", BOX, "1-2"),
             lambda: self.row("1-2")["state"] == "here"),
            ("a switch through the API", lambda: self.api("/api/set_device_auto", {
                "remoteIp": BOX, "busid": "2-2", "autoConnect": True, "autoDisconnect": False}),
             lambda: self.row("2-2")["autoConnect"]),
            ("a setting with bramble", lambda: self.client("config", "set", "connectTimeout", "4000000000"),
             lambda: self.driver.find_element("id", "connect-timeout").get_attribute("value") == "4"),
        ]
        for what, change, shown in changes:
            with self.subTest(what):
                change()
                changed_at = time.monotonic()
                browser.wait_until(self.driver, what + " on the page", lambda d: shown(), WAIT, step=0.02)
                self.assertLessEqual(time.monotonic() - changed_at, LIVE_LIMIT, what)
        self.assertNotReloaded()

    def test_a_page_left_lets_go_of_its_stream(self):
        # A browser opens at most six connections to one host; pages kept in its back-forward
        # cache with their streams open would take them all.
        self.start()
        for visit in range(8):
            with self.subTest(visit=visit):
                self.driver.get("about:blank")
                started = time.monotonic()
                self.open_page()
                self.wait_live()
                self.assertLess(time.monotonic() - started, REOPEN_LIMIT)

    def restart_under_the_page(self, env=None):
        """Stops the service under the open page, which notices, and starts it again on its port
        (with env added to its environment)."""
        service = self.service
        service.stop()
        browser.wait_until(self.driver, "the page noticing the service gone", lambda d: d.find_element(
            "id", "link-state").get_attribute("data-link") in ("reconnecting", "down"), WAIT)
        again = Service(self.work, args=["-p", str(service.port)],
                        env=dict(env or {}, BRAMBLE_VHCI_SOCKET=self.emulator.socket))
        again.port = service.port  # given, so the harness picked none
        self.addCleanup(again.stop)
        again.start().wait_ready()
        self.service = again

    def test_the_page_follows_a_restarted_service_by_itself(self):
        self.start()
        self.open_page()
        self.wait_live()
        self.mark_page()
        self.restart_under_the_page()
        self.wait_live()
        self.attach_here("1-2")
        changed_at = time.monotonic()
        self.wait_row("an attach after the restart", "1-2", lambda row: row["state"] == "here")
        self.assertLessEqual(time.monotonic() - changed_at, LIVE_LIMIT)
        self.assertNotReloaded()

    def test_after_a_restart_the_page_asks_again_who_may_change(self):
        self.start()
        self.attach_here("1-1")
        self.open_page()
        self.wait_live()
        self.mark_page()
        self.assertEqual(self.access_line()["mayChange"], "true")
        # The service that comes back cannot name its callers: the same page may now only look.
        self.restart_under_the_page(env={"BRAMBLE_IDENTIFY_CALLERS": "0"})
        self.wait_live()
        line = browser.wait_until(self.driver, "the page told that it may only look", lambda d: (
            lambda line: line if line["shown"] else None)(self.access_line()), WAIT)
        self.assertIn("cannot tell who you are", line["text"])
        self.assertControls(disabled=True)
        self.assertNotReloaded()


class ConsoleReaderTest(ConsoleCase):
    """The browser runs as a local account made for the class, and the service lets only root and
    the members of a group made for the class (-group) change."""

    @classmethod
    def setUpClass(cls):
        require_root("make local accounts")
        for tool in ACCOUNT_TOOLS:
            require_tool(tool)
        cls.group = TAG + "g"
        name = TAG + "r"
        # Both left by a run that was killed go first; the new ones go even when the class fails.
        subprocess.run(["userdel", name], capture_output=True)
        subprocess.run(["groupdel", cls.group], capture_output=True)
        run_tool("groupadd", cls.group)
        cls.addClassCleanup(subprocess.run, ["groupdel", cls.group], capture_output=True)
        run_tool("useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name)
        cls.account = pwd.getpwnam(name)
        cls.addClassCleanup(remove_account, cls.account)
        super().setUpClass()

    @classmethod
    def make_browser_dir(cls):
        """A folder of the account's own outside the run's scratch folder, which only root may enter."""
        folder = tempfile.mkdtemp(prefix="bramble-console-reader-", dir="/tmp")
        os.chown(folder, cls.account.pw_uid, cls.account.pw_gid)
        cls.addClassCleanup(shutil.rmtree, folder, ignore_errors=True)
        return folder

    def start_with_state(self):
        """The service, with a device attached, a device's switch on and settings that are not the
        defaults, all set by root; returns the boxes as the service lists them."""
        self.start(config={"connectTimeout": 3000000000, "autoStart": True}, args=["-group", self.group])
        self.port = self.attach_here("1-1")
        self.assertEqual(self.api("/api/set_device_auto", {"remoteIp": BOX, "busid": "1-2", "autoConnect": True,
                                                           "autoDisconnect": False})["code"], 200)
        return self.api("/api/box_list")["data"]

    def test_a_non_member_sees_everything_and_may_change_nothing(self):
        listed = self.start_with_state()
        driver = self.open_page()
        name = self.account.pw_name
        self.assertEqual(self.ask_from_page("/api/whoami")["data"],
                         {"user": name, "uid": self.account.pw_uid, "mayChange": False, "group": self.group})
        with self.subTest("every control that changes something is disabled"):
            self.assertControls(disabled=True)
        with self.subTest("one line says who and how to get the right"):
            line = self.access_line()
            self.assertTrue(line["shown"], line)
            self.assertIn(name, line["text"])
            self.assertIn("can look but not change", line["text"])
            self.assertIn("ask an administrator to add you to the group " + self.group, line["text"])
        with self.subTest("the boxes and devices are shown"):
            boxes = {entry["box"]: entry for entry in driver.execute_script(READ_BOXES)}
            self.assertEqual(boxes, {address: {
                "box": address, "title": entry["hostname"] or address,
                "online": "online" if entry["online"] else "offline", "removable": entry["manual"],
                "rows": len(entry["usbList"])} for address, entry in listed.items()})
            rows = self.rows()
            self.assertEqual({busid: row["state"] for (_, busid), row in rows.items()},
                             {"1-1": "here", "1-2": "free", "2-1": "elsewhere", "2-2": "free"})
            self.assertEqual({busid: (row["autoConnect"], row["autoDisconnect"]) for (_, busid), row in rows.items()},
                             {device["busid"]: (device["autoConnect"], device["autoDisconnect"])
                              for device in listed[BOX]["usbList"]})
        with self.subTest("the attached port is shown"):
            ports = driver.execute_script(
                "return [...document.querySelectorAll('#port-list li')].map(li => li.dataset.port);")
            self.assertEqual(ports, [self.port["port"]])
        with self.subTest("the settings are shown"):
            self.assertEqual(driver.find_element("id", "connect-timeout").get_attribute("value"), "3")
            self.assertTrue(driver.find_element("id", "auto-start").is_selected())
        for scheme in ("light", "dark"):
            for width in (360, 1280):
                with self.subTest("accessibility", scheme=scheme, width=width):
                    browser.show_as(driver, width, scheme)
                    self.assertEqual(browser.run_axe(driver), [])
                    browser.full_screenshot(driver, os.path.join(
                        browser.SCREENSHOT_DIR, "console-reader-%d-%s.png" % (width, scheme)))

    def test_a_member_taken_out_of_the_group_sees_the_refusal_then_may_only_look(self):
        name = self.account.pw_name
        run_tool("gpasswd", "-a", name, self.group)
        self.addCleanup(subprocess.run, ["gpasswd", "-d", name, self.group], capture_output=True)
        self.start_with_state()
        self.open_page()
        self.assertTrue(self.ask_from_page("/api/whoami")["data"]["mayChange"])
        self.assertControls(disabled=False)
        self.assertFalse(self.access_line()["shown"])

        # The service looks the group up at each change; the page learns of it from the refusal.
        run_tool("gpasswd", "-d", name, self.group)
        self.click("1-2", "Attach")
        row = self.wait_row("the refusal", "1-2", lambda row: row["progressKind"] == "error")
        self.assertEqual([port["busid"] for port in self.ports()], ["1-1"])
        refusal = self.ask_from_page("/api/attach?ip=%s&busid=1-2" % BOX)
        self.assertEqual(refusal["code"], 403)
        self.assertEqual(row["progress"], refusal["msg"])
        self.assertTrue(refusal["msg"].startswith("forbidden: "), refusal)
        self.assertIn(self.group, refusal["msg"])
        line = browser.wait_until(self.driver, "the page told that it may only look", lambda d: (
            lambda line: line if line["shown"] else None)(self.access_line()), WAIT)
        self.assertIn("add you to the group " + self.group, line["text"])
        self.assertControls(disabled=True)


def run_tool(*command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("%s: status %d: %s" % (" ".join(command), done.returncode, done.stderr.strip()))


def processes_of(uid):
    """The ids of the processes whose real user is uid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/status" % entry) as f:
                uids = next(line for line in f if line.startswith("Uid:")).split()
        except (OSError, StopIteration):
            continue  # ended meanwhile
        if int(uids[1]) == uid:
            found.append(int(entry))
    return found


def remove_account(account):
    """Removes the account the class made, after ending what still runs as it: only this class's
    browser can, and userdel refuses an account in use."""
    for pid in processes_of(account.pw_uid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_for("the account's processes gone", lambda: not processes_of(account.pw_uid), WAIT)
    run_tool("userdel", account.pw_name)


if __name__ == "__main__":
    unittest.main()
