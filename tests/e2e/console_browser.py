"""Headless Chromium driven with Selenium for the web console's tests and benchmark: starting it
(as root, or as another local account), the colour scheme and width it shows the page at,
full-page screenshots, the URLs it asked for (its performance log), the fonts it drew a text with,
the controls of its accessibility tree, and the axe-core accessibility engine."""

import base64
import json
import os
import shlex
import shutil

from harness import BUILD_DIR, REPO, missing, require_tool

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as DriverService
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException, WebDriverException
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # reported by require_browser()
    webdriver = None

AXE_SCRIPT = os.path.join(REPO, "tools", "axe", "node_modules", "axe-core", "axe.min.js")
SCREENSHOT_DIR = os.path.join(BUILD_DIR, "console-screenshots")
# The WCAG 2.1 rules at levels A and AA.
AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"]
# Spares CPU on shared machines; none of these changes how the page is laid out or what it asks for.
LEAN = ("--no-first-run", "--disable-background-networking", "--disable-gpu", "--disable-extensions",
        "--disable-component-update", "--disable-default-apps", "--disable-sync", "--mute-audio",
        "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication")


def require_browser():
    """Chromium, its driver and Selenium; missing() (a failure under CI=true) when one is absent."""
    if webdriver is None:
        missing("python3-selenium is not installed (or this is not Debian's python3)")
    require_tool("chromium")
    require_tool("chromedriver")


def require_axe():
    if not os.path.exists(AXE_SCRIPT):
        missing("axe-core is not installed in tools/axe (bash scripts/install-deps runs npm ci there)")
    return AXE_SCRIPT


def as_account(workdir, account, program):
    """A script in workdir that runs program with its arguments as account (a pwd entry), with
    workdir as its home: what the driver service starts in place of chromedriver, so that the
    driver and the Chromium it starts run as that account."""
    script = os.path.join(workdir, "as-" + account.pw_name)
    home = shlex.quote(workdir)
    with open(script, "w") as f:
        f.write("#!/bin/sh\n"
                # Chromium keeps its caches and key store under the home: root's is not the account's.
                "export HOME=%s XDG_CONFIG_HOME=%s/.config XDG_CACHE_HOME=%s/.cache\n"
                "unset XDG_RUNTIME_DIR\n"
                "exec setpriv --reuid=%d --regid=%d --init-groups -- %s \"$@\"\n"
                % (home, home, home, account.pw_uid, account.pw_gid, shlex.quote(program)))
    os.chmod(script, 0o700)
    return script


def open_browser(workdir, width=1280, height=900, account=None):
    """A headless Chromium with a scratch profile in workdir, logging the requests it sends. With
    account (a pwd entry) the driver and Chromium run as that local account, which must own
    workdir and reach it; the service then names that account as the owner of the page's
    connections."""
    driver_path = shutil.which("chromedriver")
    if account is not None:
        driver_path = as_account(workdir, account, driver_path)
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--user-data-dir=" + os.path.join(workdir, "chromium-profile"),
                     "--window-size=%d,%d" % (width, height), "--force-device-scale-factor=1",
                     # As on a phone, scroll bars take no width from the page.
                     "--hide-scrollbars", *LEAN):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    service = DriverService(executable_path=driver_path,
                            log_path=os.path.join(workdir, "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(60)
    return driver


def show_as(driver, width, scheme):
    """Lays the page out width CSS pixels wide, in the light or dark scheme (prefers-color-scheme)."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": 900, "deviceScaleFactor": 1, "mobile": False})
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                           {"features": [{"name": "prefers-color-scheme", "value": scheme}]})


def full_screenshot(driver, path):
    """The whole page as PNG, however long it is."""
    metrics = driver.execute_cdp_cmd("Page.getLayoutMetrics", {})
    size = metrics.get("cssContentSize") or metrics["contentSize"]
    shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    return path


def requested_urls(driver):
    """Every URL the browser asked for since the last call (the performance log empties as read)."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def console_messages(driver):
    """The page's console and the browser's own messages (a Content-Security-Policy refusal among them)."""
    return [entry["message"] for entry in driver.get_log("browser")]


def fonts_drawn(driver, selector, tries=5):
    """The font families Chromium drew the text of the first element matching selector with, from
    the DevTools protocol (the fonts actually used, fallbacks included), as {family: glyph count}.
    Asked again when the page replaced the element in between (it re-renders on every event)."""
    driver.execute_cdp_cmd("DOM.enable", {})
    driver.execute_cdp_cmd("CSS.enable", {})
    for attempt in range(tries):
        try:
            root = driver.execute_cdp_cmd("DOM.getDocument", {"depth": 0})["root"]["nodeId"]
            node = driver.execute_cdp_cmd("DOM.querySelector", {"nodeId": root, "selector": selector})["nodeId"]
            if not node:
                raise AssertionError("no element matches %s" % selector)
            fonts = driver.execute_cdp_cmd("CSS.getPlatformFontsForNode", {"nodeId": node})["fonts"]
            return {font["familyName"]: font["glyphCount"] for font in fonts}
        except WebDriverException:
            if attempt == tries - 1:
                raise
    return {}


def run_axe(driver):
    """axe-core's violations of the WCAG 2.1 A and AA rules on the page as it is now."""
    with open(require_axe(), encoding="utf-8") as f:
        driver.execute_script(f.read())
    result = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document, {runOnly: {type: 'tag', values: arguments[0]}, resultTypes: ['violations']})"
        ".then(r => done(r.violations), e => done({error: String(e)}));", AXE_TAGS)
    if isinstance(result, dict) and "error" in result:
        raise AssertionError("axe-core failed: %s" % result["error"])
    return [{"id": v["id"], "impact": v["impact"], "help": v["help"],
             "nodes": [n["target"] for n in v["nodes"]][:5]} for v in result]


# The roles of what a person operates, as the accessibility tree names them.
CONTROL_ROLES = ("button", "checkbox", "switch", "textbox", "spinbutton", "combobox", "link")


def accessible_controls(driver):
    """(role, name, whether disabled) of every control in the page's accessibility tree, which is
    what screen readers and keyboard navigation are given."""
    tree = driver.execute_cdp_cmd("Accessibility.getFullAXTree", {})
    controls = []
    for node in tree["nodes"]:
        role = node.get("role", {}).get("value")
        if node.get("ignored") or role not in CONTROL_ROLES:
            continue
        properties = {p["name"]: p.get("value", {}).get("value") for p in node.get("properties", [])}
        controls.append((role, node.get("name", {}).get("value", ""), properties.get("disabled") is True))
    return controls


def wait_until(driver, what, probe, timeout, step=0.05):
    """probe(driver)'s value once it is true; AssertionError naming what when it is not within timeout."""
    try:
        # The page replaces its rows on every re-read: an element found a moment ago may be gone.
        wait = WebDriverWait(driver, timeout, poll_frequency=step,
                             ignored_exceptions=(NoSuchElementException, StaleElementReferenceException))
        return wait.until(lambda d: probe(d))
    except Exception as error:  # selenium's TimeoutException, or a probe that kept raising
        raise AssertionError("%s: not within %g s (%s)" % (what, timeout, type(error).__name__)) from None
