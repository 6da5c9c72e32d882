"""The web console's first render: three boxes of ten devices each, opened in headless Chromium,
from the start of the navigation to the mark the page sets once its first full render is done
(performance.mark "console-first-render"), against two references measured in the same run: GET
/api/box_list of the same boxes asked by a plain client, which the page has to wait for, and the
browser's floor, a navigation to one small file of the service (its icon) until its load event.
Run inside a network namespace of its own (bench/run does that), with Debian's python3
(python3-selenium). Prints one JSON object.

    /usr/bin/python3 bench/console_render.py [RUNS]

Each run is a fresh navigation to the page (its files and data fetched again); one navigation
before the runs warms the browser up and is reported apart. The page's own part, from the last
of its four data answers to the mark, comes from the Resource Timing entries of those answers."""

import json
import os
import shutil
import statistics
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "e2e"))

import console_browser as browser  # noqa: E402
from boxsim_process import SAMPLE_DEVICES, BoxSim  # noqa: E402
from harness import BUILD_DIR, Service  # noqa: E402
from vhci_process import VhciEmu  # noqa: E402

BOXES = ("127.0.0.21", "127.0.0.22", "127.0.0.23")
DEVICES_PER_BOX = 10
GOAL_MS = 200
PORT = 18094
USB_IDS = "/usr/share/misc/usb.ids"
DATA_PATHS = ("/api/box_list", "/api/port", "/api/config", "/api/reconnect")
TIMING = """
const mark = performance.getEntriesByName('console-first-render')[0];
if (!mark) return null;
// The first answer of each path: the page reads them all again once its event stream opens.
const data = arguments[0].map(p => performance.getEntriesByType('resource')
    .find(e => new URL(e.name).pathname === p)).filter(Boolean);
return {render: mark.startTime, dataEnd: Math.max(...data.map(e => e.responseEnd)), answers: data.length,
        boxList: data[0].duration,
        rows: document.querySelectorAll('li.device').length};
"""


def ten_devices():
    """Ten devices cycled from the sample file (free ones and one in use elsewhere), bus ids 1-1 … 1-10."""
    with open(SAMPLE_DEVICES) as f:
        sample = json.load(f)["devices"]
    devices = []
    for number in range(1, DEVICES_PER_BOX + 1):
        device = dict(sample[(number - 1) % len(sample)], busId="1-%d" % number, busnum=1, devnum=number + 1)
        device["path"] = device["path"].rsplit("/", 1)[0] + "/1-%d" % number
        devices.append(device)
    return devices


def box_list_ms(port):
    started = time.perf_counter()
    with urllib.request.urlopen("http://127.0.0.1:%d/api/box_list" % port, timeout=30) as answer:
        body = json.loads(answer.read())
    elapsed = (time.perf_counter() - started) * 1000
    if sorted(body["data"]) != sorted(BOXES) or any(len(b["usbList"]) != DEVICES_PER_BOX for b in body["data"].values()):
        raise SystemExit("console_render: the box list is not three boxes of ten devices: %s" % body)
    return elapsed


def first_render(driver, port):
    driver.get("about:blank")
    driver.get("http://127.0.0.1:%d/" % port)
    timing = browser.wait_until(driver, "the first render", lambda d: d.execute_script(TIMING, DATA_PATHS), 30)
    if timing["rows"] != len(BOXES) * DEVICES_PER_BOX or timing["answers"] != len(DATA_PATHS):
        raise SystemExit("console_render: the page rendered %s" % timing)
    return timing


def navigation_floor(driver, port):
    driver.get("about:blank")
    driver.get("http://127.0.0.1:%d/console/icon.svg" % port)
    return browser.wait_until(driver, "the icon's load", lambda d: d.execute_script(
        "const n = performance.getEntriesByType('navigation')[0]; return n && n.loadEventEnd;"), 30)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    browser.require_browser()
    work = tempfile.mkdtemp(prefix="bramble-bench-console-")
    try:
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump({"manualBox": list(BOXES)}, f)
        shutil.copy(os.path.join(BUILD_DIR, "attacher"), work)
        shutil.copy(USB_IDS, work)
        with VhciEmu(work) as emulator, BoxSim(work, BOXES[0], ten_devices(), ["--web"]), \
                BoxSim(work, BOXES[1], ten_devices(), ["--web"]), BoxSim(work, BOXES[2], ten_devices(), ["--web"]):
            service = Service(work, args=["-p", str(PORT)], env={"BRAMBLE_VHCI_SOCKET": emulator.socket})
            service.port = PORT  # given, so the harness picked none
            service.start().wait_ready()
            try:
                # One device attached per box, so that rows of every state are drawn.
                for box in BOXES:
                    urllib.request.urlopen("http://127.0.0.1:%d/api/attach?ip=%s&busid=1-1" % (PORT, box),
                                           timeout=30).read()
                driver = browser.open_browser(work)
                try:
                    warm = first_render(driver, PORT)
                    timings = [first_render(driver, PORT) for _ in range(runs)]
                    floors = [navigation_floor(driver, PORT) for _ in range(runs)]
                finally:
                    driver.quit()
                box_lists = [box_list_ms(PORT) for _ in range(runs)]
            finally:
                service.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    render = [t["render"] for t in timings]
    own = [t["render"] - t["dataEnd"] for t in timings]
    median = round(statistics.median(render), 1)
    print(json.dumps({
        "runs": runs, "boxes": len(BOXES), "devicesPerBox": DEVICES_PER_BOX,
        "firstRenderMs": {"median": median, "max": round(max(render), 1), "warmUp": round(warm["render"], 1)},
        "pageOwnMs": {"median": round(statistics.median(own), 1), "max": round(max(own), 1)},
        "boxListInPageMs": round(statistics.median(t["boxList"] for t in timings), 1),
        "boxListAloneMs": round(statistics.median(box_lists), 1),
        "navigationFloorMs": round(statistics.median(floors), 1),
        "ratioToFloor": round(median / statistics.median(floors), 2),
        "goalMs": GOAL_MS, "met": median < GOAL_MS,
    }))


if __name__ == "__main__":
    main()
