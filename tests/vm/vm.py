"""Boots Debian's own kernel in qemu and runs one command in it as root, for the tests that need a
real kernel (its vhci-hcd virtual host controller, usb-storage, a filesystem).

The VM sees the host's / read-only (over virtio-9p), so host-built programs, the box simulator and
python3 run in it unchanged; /tmp, /var/tmp, /run, /root and /dev/shm are tmpfs of its own. A
scratch folder of the host is shared writable at /run/vm/scratch, and also at its own host path
when that lies under /tmp. A checkout that lies under one of the VM's tmpfs (a clone in /tmp)
is shared read-only at its own path. The VM has no network card: only loopback, which is up. The modules of
scripts/vm-kernel are loaded (vhci-hcd, usb-storage, uas, sd_mod, vfat, ...) and their .ko files
are in /run/vm/modules for a case that wants to rmmod and insmod them again (busybox's insmod,
rmmod and lsmod are on PATH: the host may have none).

Use from a test:

    import vm
    run = vm.boot(["python3", "-m", "unittest", "-v", "inside_cases"], cwd=HERE, timeout=120)
    self.assertEqual(run.status, 0, run.report())
    self.assertEqual(run.kernel_problems(), [], run.report())
    print("boot %.1f s, total %.1f s" % (run.boot_seconds, run.total_seconds))

boot() raises Unavailable when qemu or the kernel cannot be had: turn that into harness.missing().
Each boot costs 5-10 s under TCG (no KVM on these machines), two or three times that when other
work fills the two processors, and every process inside starts slowly (python3: about a second):
put a suite's cases in one boot.
Inside, a test that starts the service still runs it in a network namespace of its own
(`ip netns add`/`ip netns exec` work there: /run/netns is on tmpfs).
"""

import os
import shlex
import shutil
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
QEMU = "qemu-system-x86_64"

# From qemu's start to the command's start: about 5 s under TCG on an idle machine, several times
# that when the two cores are shared; only a bound against a hang, never a judgement of speed.
BOOT_ALLOWANCE = 120.0
# From the command's end to qemu's exit: the init saves the kernel log and powers off.
SHUTDOWN_ALLOWANCE = 30.0
COMMAND_MARK = "vm: running the command after "
# What a kernel prints when something went wrong inside it.
KERNEL_PROBLEMS = ("Oops", "BUG:", "WARNING:", "general protection", "Kernel panic")
# Where the guest has a tmpfs of its own, so the init can mount the share at its host path too.
GUEST_TMPFS = ("/tmp/", "/var/tmp/", "/run/", "/root/")
# Host variables a command inside gets unless the caller says otherwise.
PASSED_ENVIRONMENT = ("CI", "BRAMBLE_BUILD")


class Unavailable(Exception):
    """qemu or the kernel cannot be had on this machine; the message says which and why."""


class Run:
    """What one boot left: status (None when the command gave none: a time-out, a crash), timed_out,
    output (the command's standard output and error), console (all serial output), dmesg (the
    kernel log at the end), boot_seconds (qemu's start to the command's start), total_seconds
    (qemu's start to its exit) and scratch (the host folder shared with the VM)."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.status = None
        self.timed_out = False
        self.output = ""
        self.console = ""
        self.dmesg = ""
        self.boot_seconds = None
        self.total_seconds = None

    def kernel_problems(self):
        """The kernel log's lines that tell of an oops, a BUG, a WARN, a general protection fault or a
        panic. A VM that died before saving its log leaves only the console, where the kernel's
        messages of error level and worse still appear."""
        log = self.dmesg or self.console
        return [line for line in log.splitlines() if any(word in line for word in KERNEL_PROBLEMS)]

    def report(self, lines=60):
        """The status and the end of the console, for an assertion's message."""
        tail = "\n".join(self.console.splitlines()[-lines:])
        return "status %s%s; last console lines:\n%s" % (self.status, " (timed out)" if self.timed_out else "", tail)


_kernel = None


def prepare_kernel():
    """(kernel image, initramfs, kernel version) from scripts/vm-kernel, which fetches and builds them once
    and reuses them afterwards."""
    global _kernel
    if _kernel is None:
        if shutil.which(QEMU) is None:
            raise Unavailable("%s is not installed (bash scripts/install-deps)" % QEMU)
        try:
            made = subprocess.run(["bash", os.path.join(REPO, "scripts", "vm-kernel")], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=600)
        except subprocess.TimeoutExpired:
            raise Unavailable("scripts/vm-kernel took over 600 s")
        if made.returncode != 0:
            raise Unavailable("scripts/vm-kernel failed: %s" % made.stderr.strip())
        values = dict(line.split("=", 1) for line in made.stdout.splitlines() if "=" in line)
        _kernel = (values["KERNEL"], values["INITRD"], values["KERNEL_VERSION"])
    return _kernel


def kernel_version():
    """The release of the kernel the VM boots, as uname -r shows it inside."""
    return prepare_kernel()[2]


def make_scratch():
    """A fresh host folder for a VM to share, under BRAMBLE_SCRATCH when set (scripts/run-tests
    sets it), else under /tmp."""
    parent = os.environ.get("BRAMBLE_SCRATCH") or None
    return tempfile.mkdtemp(prefix="bramble-vm-", dir=parent)


def guest_path(scratch):
    """Where the VM sees the host folder scratch: at its own path when that lies on one of the VM's
    tmpfs, else only at /run/vm/scratch."""
    if _same_path_inside(scratch):
        return scratch
    return "/run/vm/scratch"


def _same_path_inside(scratch):
    return scratch.startswith(GUEST_TMPFS) and not any(c.isspace() for c in scratch)


def _write_command(scratch, command, cwd, env):
    if not isinstance(command, str):
        command = "exec " + shlex.join(command)
    lines = ["cd %s || exit 125" % shlex.quote(cwd)]
    lines += ["export %s=%s" % (name, shlex.quote(value)) for name, value in sorted(env.items())]
    with open(os.path.join(scratch, "vm-command"), "w") as script:
        script.write("\n".join(lines + [command, ""]))


def _read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def _qemu_command(image, initrd, scratch, timeout, skip_modules, memory_mib, cpus):
    append = ["console=ttyS0", "panic=-1", "quiet", "vm.timeout=%d" % max(1, int(timeout))]
    if skip_modules:
        append.append("vm.skip=" + ",".join(skip_modules))
    if _same_path_inside(scratch):
        append.append("vm.scratch=" + scratch)
    # passthrough: qemu runs as root, so the guest sees the host's owners and modes as they are.
    share = "local,security_model=passthrough,multidevs=remap"
    checkout = []
    # The guest's own tmpfs would hide a checkout that lies under one of them.
    if _same_path_inside(REPO + "/"):
        append.append("vm.checkout=" + REPO)
        checkout = ["-fsdev", share + ",id=checkout,path=%s,readonly=on" % REPO,
                    "-device", "virtio-9p-pci,fsdev=checkout,mount_tag=checkout"]
    return [QEMU, "-accel", "tcg", "-cpu", "max", "-m", str(memory_mib), "-smp", str(cpus),
            "-nodefaults", "-display", "none", "-serial", "stdio", "-no-reboot", "-nic", "none",
            "-kernel", image, "-initrd", initrd, "-append", " ".join(append),
            "-fsdev", share + ",id=hostroot,path=/,readonly=on",
            "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
            "-fsdev", share + ",id=scratch,path=" + scratch,
            "-device", "virtio-9p-pci,fsdev=scratch,mount_tag=scratch"] + checkout


def boot(command, timeout=120, cwd="/", env=None, scratch=None, skip_modules=(), memory_mib=1024, cpus=2):
    """Boots the VM, runs command in it as root and returns a Run once the VM is off.

    command: a list of arguments, or a shell script as one string (run by /bin/sh).
    timeout: seconds the command may run; the VM kills it then (status 137, timed_out), and qemu
             is killed if the whole boot overruns by BOOT_ALLOWANCE.
    cwd: the folder the command starts in (a host path: the VM sees the host's /).
    env: variables on top of PATH, HOME=/root, LANG=C.UTF-8, PYTHONUNBUFFERED=1 and the host's
         CI and BRAMBLE_BUILD.
    scratch: the host folder to share writable (made with make_scratch() when None; kept).
    skip_modules: module names to leave unloaded (their .ko files stay in /run/vm/modules).
    """
    image, initrd, _ = prepare_kernel()
    scratch = os.path.abspath(scratch or make_scratch())
    variables = {name: os.environ[name] for name in PASSED_ENVIRONMENT if name in os.environ}
    variables.update(env or {})
    _write_command(scratch, command, cwd, variables)
    for name in ("vm-output", "vm-status", "vm-dmesg", "vm-timed-out", "vm-boot-seconds"):
        if os.path.exists(os.path.join(scratch, name)):
            os.remove(os.path.join(scratch, name))

    run = Run(scratch)
    console = []
    started = time.monotonic()
    qemu = subprocess.Popen(_qemu_command(image, initrd, scratch, timeout, skip_modules, memory_mib, cpus),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def read_console():
        for raw in qemu.stdout:
            line = raw.decode(errors="replace").replace("\r", "")
            if run.boot_seconds is None and line.startswith(COMMAND_MARK):
                run.boot_seconds = time.monotonic() - started
            console.append(line)

    reader = threading.Thread(target=read_console, name="vm-console", daemon=True)
    reader.start()
    try:
        qemu.wait(timeout=BOOT_ALLOWANCE + timeout + SHUTDOWN_ALLOWANCE)
    except subprocess.TimeoutExpired:
        run.timed_out = True
    finally:
        # Also when the caller is interrupted: no VM outlives its boot() call.
        if qemu.poll() is None:
            qemu.kill()
            qemu.wait()
    run.total_seconds = time.monotonic() - started
    reader.join(timeout=10)
    qemu.stdout.close()

    run.console = "".join(console)
    run.output = _read(os.path.join(scratch, "vm-output"))
    run.dmesg = _read(os.path.join(scratch, "vm-dmesg"))
    status = _read(os.path.join(scratch, "vm-status")).strip()
    run.status = int(status) if status.lstrip("-").isdigit() else None
    run.timed_out = run.timed_out or os.path.exists(os.path.join(scratch, "vm-timed-out"))
    return run
