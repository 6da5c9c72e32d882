"""The Windows service's idle working set under Wine, as a proxy for Windows: build-win's
bramble-service.exe, stripped as the release bundle ships it, in a scratch folder with usb.ids beside
it (hwdata's list, as the bundle has it), beside the same without usb.ids. 5 s after the first answered GET /api/config it reads
the resident memory (VmRSS, with its anonymous and file-backed parts) of the Wine process that runs
the program, and of the prefix's wineserver. Run inside a network namespace of its own (bench/run
does that). Prints one JSON object.

    python3 bench/wine_idle.py [BUILD_WIN_DIR]

Each measure starts with the prefix set up and no wineserver running, so that both find the same
state; the prefix is a scratch one of this run's own and its wineserver is stopped at the end."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORT = 18096
USB_IDS = "/usr/share/misc/usb.ids"
SETTLE_SECONDS = 5
# The first start in a new prefix sets it up (about 10 s here); a loaded machine takes longer.
PREFIX_TIMEOUT = 300
START_TIMEOUT = 120
# What the service prints when it finds no usb.ids (the same text on both systems).
NO_USB_IDS = "load usb ids fail, err: open usb.ids"
PROGRAMS = ("bramble-service.exe", "attacher.exe")
# Stripped as scripts/make-dist strips the bundle's programs: Wine reads a program's sections into
# memory, debug sections (about 96 MB in build-win's RelWithDebInfo build) included, which Windows
# would leave on disk.
STRIP = "x86_64-w64-mingw32-strip"


def wine_env(prefix):
    return dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")


def run_wine_tool(env, *command, timeout):
    subprocess.run(list(command), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=timeout, check=False)


def stop_prefix(env):
    """Stops every process of the prefix and waits until its wineserver has gone."""
    run_wine_tool(env, "wineserver", "-k", timeout=60)
    run_wine_tool(env, "wineserver", "-w", timeout=60)


def own_netns():
    return os.stat("/proc/self/ns/net").st_ino


def status_fields(pid):
    """The memory lines of /proc/PID/status, in KiB, and the process's name."""
    fields = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("Name", "VmRSS", "RssAnon", "RssFile", "RssShmem"):
                fields[key] = value.split()[0] if key != "Name" else value.strip()
    return fields


def wine_processes():
    """The processes in this namespace that Wine runs: (pid, program image, command line). Other
    helpers' Wine tests may run on this machine at the same time, each in a namespace of its own."""
    netns = own_netns()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            if os.stat("/proc/%d/ns/net" % pid).st_ino != netns:
                continue
            image = os.path.basename(os.readlink("/proc/%d/exe" % pid))
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except OSError:
            continue  # ended meanwhile, or a kernel thread
        if image.startswith("wine"):
            found.append((pid, image, command))
    return found


def figures(pid, image, command):
    fields = status_fields(pid)
    return {"pid": pid, "image": image, "command": command[:200], "name": fields.get("Name", ""),
            "rssKiB": int(fields["VmRSS"]), "rssAnonKiB": int(fields.get("RssAnon", 0)),
            "rssFileKiB": int(fields.get("RssFile", 0)), "rssShmemKiB": int(fields.get("RssShmem", 0))}


def answers_config():
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/api/config" % PORT, timeout=5) as answer:
            return answer.status == 200 and json.loads(answer.read()).get("code") == 200
    except (OSError, ValueError):
        return False


def wait_answering(process, folder, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit("wine_idle: the service ended with status %s before answering; its output:\n%s"
                             % (process.returncode, console_text(folder)))
        if answers_config():
            return
        time.sleep(0.2)
    raise SystemExit("wine_idle: the service did not answer GET /api/config within %d s" % timeout)


def console_text(folder):
    text = ""
    for name in ("stdout.txt", "stderr.txt"):
        with open(os.path.join(folder, name), "rb") as f:
            text += f.read().decode("utf-8", "replace")
    return text


def measure(exe_dir, folder, env, with_usb_ids):
    """Starts the service in folder, waits until it answers and SETTLE_SECONDS more, and returns
    its process's and wineserver's figures and those of the prefix's other processes."""
    os.makedirs(folder)
    for program in PROGRAMS:
        subprocess.run([STRIP, "-o", os.path.join(folder, program), os.path.join(exe_dir, program)], check=True)
    if with_usb_ids:
        shutil.copy(USB_IDS, os.path.join(folder, "usb.ids"))
    with open(os.path.join(folder, "stdout.txt"), "wb") as out, open(os.path.join(folder, "stderr.txt"), "wb") as err:
        process = subprocess.Popen(["wine", os.path.join(folder, "bramble-service.exe"), "-p", str(PORT)], cwd=folder,
                                   env=dict(env, XDG_RUNTIME_DIR=folder), stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=err, start_new_session=True)
    try:
        started = time.monotonic()
        wait_answering(process, folder, START_TIMEOUT)
        answered_after = time.monotonic() - started
        time.sleep(SETTLE_SECONDS)
        running = wine_processes()
        services = [p for p in running if "bramble-service.exe" in p[2] and not p[1].startswith("wineserver")]
        servers = [p for p in running if p[1].startswith("wineserver")]
        if len(services) != 1 or len(servers) != 1:
            raise SystemExit("wine_idle: expected one Wine process running bramble-service.exe and one wineserver "
                             "in this namespace, found: %r" % running)
        service = figures(*services[0])
        server = figures(*servers[0])
        others = [figures(*p) for p in running if p[0] not in (service["pid"], server["pid"])]
        # Whether the file was read is checked from what the service says, not from the figures.
        said = console_text(folder)
        if with_usb_ids == (NO_USB_IDS in said):
            raise SystemExit("wine_idle: the service %s usb.ids; its output:\n%s"
                             % ("did not load" if with_usb_ids else "did not miss", said))
        return {"service": service, "wineserver": server, "others": others,
                "answeredAfterSeconds": round(answered_after, 2)}
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait(timeout=30)
        stop_prefix(env)


def wine_version():
    try:
        return subprocess.run(["wine", "--version"], capture_output=True, text=True, timeout=60).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        return ""


def main():
    if not os.environ.get("BRAMBLE_NETNS"):
        raise SystemExit("wine_idle: run inside scripts/netns-run (bench/run does that)")
    exe_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build-win"))
    for program in PROGRAMS:
        if not os.path.isfile(os.path.join(exe_dir, program)):
            raise SystemExit("wine_idle: %s is missing; run 'make win'" % os.path.join(exe_dir, program))
    for tool in ("wine", "wineserver", STRIP):
        if shutil.which(tool) is None:
            raise SystemExit("wine_idle: %s is not installed (scripts/install-deps installs it)" % tool)
    scratch = tempfile.mkdtemp(prefix="bramble-wineidle-bench-")
    env = wine_env(os.path.join(scratch, "wineprefix"))
    try:
        run_wine_tool(env, "wine", "wineboot", "--init", timeout=PREFIX_TIMEOUT)
        stop_prefix(env)
        with_ids = measure(exe_dir, os.path.join(scratch, "with-usb-ids"), env, True)
        without_ids = measure(exe_dir, os.path.join(scratch, "without-usb-ids"), env, False)
        exe = os.path.join(exe_dir, "bramble-service.exe")
        print(json.dumps({"wine": wine_version(), "exe": exe, "exeBytes": os.path.getsize(exe),
                          "strippedExeBytes": os.path.getsize(os.path.join(scratch, "with-usb-ids", PROGRAMS[0])),
                          "usbIdsBytes": os.path.getsize(USB_IDS), "settleSeconds": SETTLE_SECONDS,
                          "withUsbIds": with_ids, "withoutUsbIds": without_ids}))
    finally:
        stop_prefix(env)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
