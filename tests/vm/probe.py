"""Runs inside the test VM for test_smoke: gathers what the VM offers (kernel, vhci-hcd's sysfs
files, modules, mounts, network namespaces, host programs) as JSON, and writes a token into the
scratch share, so that the host side checks everything after one boot.

usage: probe.py OUTPUT_JSON TOKEN_FILE TOKEN [PROGRAM ARG...]...  (programs separated by "--")
"""

import errno
import json
import os
import subprocess
import sys

VHCI = "/sys/devices/platform/vhci_hcd.0"
# Each step is bounded: a hang here must end as a failed fact, not as the VM's time-out.
STEP_TIMEOUT = 30


def run(args):
    try:
        done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=STEP_TIMEOUT)
        return {"status": done.returncode, "stdout": done.stdout, "stderr": done.stderr}
    except (OSError, subprocess.TimeoutExpired) as error:
        return {"status": None, "stdout": "", "stderr": str(error)}


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError as error:
        return "unreadable: %s" % error


def vhci_facts():
    names = sorted(os.listdir(VHCI)) if os.path.isdir(VHCI) else []
    return {
        "files": names,
        "nports": read(os.path.join(VHCI, "nports")),
        "status": {name: read(os.path.join(VHCI, name)).splitlines() for name in names if name.startswith("status")},
        "controllers": sorted(name for name in os.listdir("/sys/devices/platform") if name.startswith("vhci_hcd.")),
    }


def root_write_errno():
    """The errno of creating a file in /, 0 when that worked."""
    path = "/bramble-vm-probe"
    try:
        with open(path, "w"):
            pass
    except OSError as error:
        return errno.errorcode.get(error.errno, str(error.errno))
    os.remove(path)
    return 0


def netns_facts():
    name = "bramble-vm-probe"
    steps = [run(["ip", "netns", "add", name]),
             run(["ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"]),
             run(["ip", "netns", "exec", name, "ip", "-j", "link", "show", "lo"]),
             run(["ip", "netns", "del", name])]
    return steps


def programs(specs):
    return [dict(run(spec), args=spec) for spec in specs]


def main():
    output, token_file, token = sys.argv[1:4]
    specs, spec = [], []
    for arg in sys.argv[4:] + ["--"]:
        if arg == "--":
            if spec:
                specs.append(spec)
            spec = []
        else:
            spec.append(arg)
    with open(token_file, "w") as f:
        f.write(token)
    mounts = read("/proc/mounts").splitlines()
    facts = {
        "release": os.uname().release,
        "proc_version": read("/proc/version"),
        "uid": os.getuid(),
        "vhci": vhci_facts(),
        "modules": sorted(line.split()[0] for line in read("/proc/modules").splitlines()),
        "root_mount": [line for line in mounts if line.split()[1] == "/"],
        "root_write_errno": root_write_errno(),
        "network_interfaces": sorted(os.listdir("/sys/class/net")),
        "netns": netns_facts(),
        "programs": programs(specs),
    }
    with open(output, "w") as f:
        json.dump(facts, f, indent=1)


if __name__ == "__main__":
    main()
