"""Starts a program the way systemd starts a service from its unit file, without systemd: in the test
VM, whose first process is a busybox init, the package's bramble.service is run with its
ExecStart, WorkingDirectory, Environment, UMask, state and runtime folders and as much of its
sandbox as namespaces, mounts, setpriv and seccomp filters can give.

    unshare --mount --uts --propagation private python3 unit_sandbox.py start UNIT PACKAGE_ROOT STATE RUNTIME

UNIT is the unit file, PACKAGE_ROOT the package's files (dpkg-deb -x), STATE and RUNTIME folders
that become /var/lib/NAME and /run/NAME. It lays PACKAGE_ROOT over the VM's / (overlay, read-only),
mounts what the unit asks for, chroots there and execs setpriv, which drops the capabilities and
execs this file again ("seccomp" stage) to install the system call filters and exec ExecStart.

UNHANDLED names the unit's [Service] settings that are not reproduced here, each with the reason;
a setting in neither list makes start fail, so that the unit cannot gain a restriction the test
silently leaves out.
"""

import ctypes
import errno
import glob
import os
import re
import shlex
import struct
import subprocess
import sys

# Settings the sandbox reproduces; the functions below apply them.
APPLIED = (
    "Type", "ExecStart", "WorkingDirectory", "StateDirectory", "RuntimeDirectory", "Environment", "UMask",
    "CapabilityBoundingSet", "NoNewPrivileges", "ProtectSystem", "ReadWritePaths", "ProtectHome", "PrivateTmp",
    "PrivateDevices", "ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs", "ProtectControlGroups",
    "ProtectClock", "ProtectHostname", "ProtectProc", "ProcSubset", "PrivateMounts", "RestrictNamespaces",
    "RestrictRealtime", "LockPersonality", "MemoryDenyWriteExecute", "RestrictAddressFamilies",
    "SystemCallArchitectures", "SystemCallFilter", "SystemCallErrorNumber",
)
UNHANDLED = {
    "Restart": "restarting after a failure is the service manager's own job",
    "RuntimeDirectoryPreserve": "decides what happens after a stop; the VM's /run goes with the VM",
    "RemoveIPC": "systemd applies it only to services of other users than root",
    "RestrictSUIDSGID": "only chmod, fchmod and fchmodat are filtered; systemd also filters the mode of "
                        "open, openat, creat, mkdir and mknod with O_CREAT or set-id bits",
}
# The cgroup device filter (DevicePolicy) and the address filter (IPAddressDeny) need the unified
# cgroup hierarchy and systemd's BPF programs; the unit sets neither, and start refuses them.

CAPABILITY_NAMES = ("chown dac_override dac_read_search fowner fsetid kill setgid setuid setpcap linux_immutable "
                    "net_bind_service net_broadcast net_admin net_raw ipc_lock ipc_owner sys_module sys_rawio "
                    "sys_chroot sys_ptrace sys_pacct sys_admin sys_boot sys_nice sys_resource sys_time "
                    "sys_tty_config mknod lease audit_write audit_control setfcap mac_override mac_admin syslog "
                    "wake_alarm block_suspend audit_read perfmon bpf checkpoint_restore").split()
ADDRESS_FAMILIES = {"AF_UNIX": 1, "AF_INET": 2, "AF_INET6": 10, "AF_NETLINK": 16, "AF_PACKET": 17}
DEVICE_NODES = ("null", "zero", "full", "random", "urandom", "tty")
ROOT = "/run/unit-root"
SKELETON = "/run/unit-skeleton"
UNIT_INSIDE = "/run/unit-file"
SELF_INSIDE = "/run/unit-sandbox.py"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def parse_unit(path):
    """The [Service] section as {key: [values in order]}; an empty assignment clears the list, as
    systemd reads it."""
    settings, section = {}, None
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            if section != "Service":
                continue
            key, _, value = line.partition("=")
            settings.setdefault(key.strip(), [])
            if value.strip():
                settings[key.strip()].append(value.strip())
            else:
                settings[key.strip()] = [""]
    return settings


def last(settings, key, default=""):
    values = [v for v in settings.get(key, []) if v]
    return values[-1] if values else default


def enabled(settings, key):
    return last(settings, key, "no").lower() in ("yes", "true", "1", "on", "strict", "full", "invisible", "pid")


def run(*command):
    subprocess.run(command, check=True)


def mount(*args):
    run("mount", *args)


def inaccessible(path):
    """What systemd's InaccessiblePaths does to a folder: an empty one that nobody may enter."""
    if os.path.isdir(path):
        mount("-t", "tmpfs", "-o", "ro,mode=000,nosuid,nodev,noexec", "tmpfs", path)


# The stage before chroot: the mounts --------------------------------------------------------------

def build_root(settings, unit, package_root, state, runtime):
    """Mounts the service's view of the system at ROOT, with a copy of the unit at UNIT_INSIDE."""
    name_state = last(settings, "StateDirectory")
    name_runtime = last(settings, "RuntimeDirectory")
    os.makedirs(SKELETON + "/var/lib/" + name_state, exist_ok=True)
    os.makedirs(ROOT, exist_ok=True)
    # No upper layer: the whole tree is read-only, which is what ProtectSystem=strict makes of it.
    mount("-t", "overlay", "overlay", "-o", "ro,lowerdir=%s:%s:/" % (SKELETON, package_root), ROOT)
    proc_options = ["nosuid,nodev,noexec"]
    if last(settings, "ProtectProc") in ("invisible", "noaccess", "ptraceable"):
        proc_options.append("hidepid=" + last(settings, "ProtectProc"))
    if last(settings, "ProcSubset") == "pid":
        proc_options.append("subset=pid")
    mount("-t", "proc", "-o", ",".join(proc_options), "proc", ROOT + "/proc")
    mount_sys(settings)
    if enabled(settings, "PrivateDevices"):
        private_devices()
    else:
        mount("--rbind", "/dev", ROOT + "/dev")
    mount("-t", "tmpfs", "-o", "mode=755,nosuid,nodev", "tmpfs", ROOT + "/run")
    os.makedirs(ROOT + "/run/" + name_runtime)
    with open(ROOT + UNIT_INSIDE, "w") as f, open(unit) as source:
        f.write(source.read())
    # The next stage runs this file inside the root, where the checkout may be hidden (one under
    # /tmp is, by PrivateTmp).
    with open(ROOT + SELF_INSIDE, "w") as f, open(os.path.abspath(__file__)) as source:
        f.write(source.read())
    mount("--bind", runtime, ROOT + "/run/" + name_runtime)
    mount("--bind", state, ROOT + "/var/lib/" + name_state)
    if enabled(settings, "PrivateTmp"):
        for folder in ("/tmp", "/var/tmp"):
            mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", ROOT + folder)
    if last(settings, "ProtectHome") in ("yes", "true"):
        os.makedirs(ROOT + "/run/user", exist_ok=True)
        for folder in ("/home", "/root", "/run/user"):
            inaccessible(ROOT + folder)
    if enabled(settings, "ProtectKernelModules"):
        for folder in ("/usr/lib/modules", "/lib/modules"):
            if os.path.isdir(ROOT + folder) and not os.path.islink(ROOT + folder):
                inaccessible(ROOT + folder)
    if enabled(settings, "ProtectKernelLogs") and os.path.exists(ROOT + "/proc/kmsg"):
        mount("--bind", "/dev/null", ROOT + "/proc/kmsg")
    if enabled(settings, "ProtectKernelTunables") and os.path.isdir(ROOT + "/proc/sys"):
        mount("--bind", ROOT + "/proc/sys", ROOT + "/proc/sys")
        mount("-o", "remount,bind,ro", ROOT + "/proc/sys")
    # ProtectSystem=strict leaves /run writable only where the runtime folder is.
    mount("-o", "remount,ro", ROOT + "/run")


def mount_sys(settings):
    """/sys read-only (ProtectKernelTunables, ProtectControlGroups), then the writable paths under it
    again writable. A path with a leading '-' may be missing."""
    mount("--rbind", "/sys", ROOT + "/sys")
    if enabled(settings, "ProtectKernelTunables") or enabled(settings, "ProtectControlGroups"):
        mount("-o", "remount,bind,ro", ROOT + "/sys")
    for entry in " ".join(settings.get("ReadWritePaths", [])).split():
        optional = entry.startswith("-")
        path = entry.lstrip("-+")
        if not os.path.exists(path):
            if optional:
                continue
            raise SystemExit("ReadWritePaths: %s is missing" % path)
        if not path.startswith("/sys/"):
            raise SystemExit("ReadWritePaths: only paths under /sys are handled, not %s" % path)
        mount("--bind", path, ROOT + path)


def private_devices():
    """A /dev of its own with only the pseudo devices, as PrivateDevices=yes gives."""
    dev = ROOT + "/dev"
    mount("-t", "tmpfs", "-o", "mode=755,nosuid,noexec", "tmpfs", dev)
    for node in DEVICE_NODES:
        open(dev + "/" + node, "w").close()
        mount("--bind", "/dev/" + node, dev + "/" + node)
    for folder in ("pts", "shm"):
        os.makedirs(dev + "/" + folder)
    mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", dev + "/shm")
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"), ("stdout", "/proc/self/fd/1"),
                         ("stderr", "/proc/self/fd/2")):
        os.symlink(target, dev + "/" + name)


def capability_option(settings):
    """setpriv's --bounding-set value for CapabilityBoundingSet: the listed ones kept, the rest dropped."""
    kept = [c.lower().removeprefix("cap_") for c in " ".join(settings.get("CapabilityBoundingSet", [])).split()]
    unknown = [c for c in kept if c.lstrip("~") not in CAPABILITY_NAMES]
    if unknown or any(c.startswith("~") for c in kept):
        raise SystemExit("CapabilityBoundingSet: only a list of kept capabilities is handled, not %s" % kept)
    if "CapabilityBoundingSet" not in settings:
        return "+all"
    return ",".join(["-all"] + ["+" + c for c in kept])


def start(unit, package_root, state, runtime):
    settings = parse_unit(unit)
    unknown = sorted(set(settings) - set(APPLIED) - set(UNHANDLED))
    if unknown:
        raise SystemExit("unit_sandbox: the unit sets %s, which this sandbox neither applies nor lists as left "
                         "out" % ", ".join(unknown))
    if last(settings, "ProtectSystem") != "strict":
        raise SystemExit("unit_sandbox: only ProtectSystem=strict is reproduced (a read-only overlay)")
    build_root(settings, unit, package_root, state, runtime)
    # What the package's postinst does on a real system: systemd-tmpfiles makes what the package's
    # tmpfiles.d entries name (the usb.ids link in the state folder).
    for entries in glob.glob(package_root + "/usr/lib/tmpfiles.d/*.conf"):
        run("chroot", ROOT, "systemd-tmpfiles", "--create", entries[len(package_root):])
    if enabled(settings, "ProtectHostname"):
        run("hostname", "bramble-unit")  # in the UTS namespace of unshare --uts
    environment = {"PATH": PATH, "LANG": "C.UTF-8",
                   "STATE_DIRECTORY": "/var/lib/" + last(settings, "StateDirectory"),
                   "RUNTIME_DIRECTORY": "/run/" + last(settings, "RuntimeDirectory")}
    for assignment in settings.get("Environment", []):
        for word in shlex.split(assignment):
            name, _, value = word.partition("=")
            environment[name] = value
    os.chroot(ROOT)
    os.chdir(last(settings, "WorkingDirectory", "/"))
    os.umask(int(last(settings, "UMask", "0022"), 8))
    setpriv = ["setpriv", "--bounding-set", capability_option(settings), "--inh-caps", "-all", "--ambient-caps", "-all"]
    if enabled(settings, "NoNewPrivileges") or "SystemCallFilter" in settings:
        setpriv.append("--no-new-privs")
    os.execvpe("setpriv", setpriv + ["--", sys.executable, SELF_INSIDE, "seccomp", UNIT_INSIDE, "--"]
               + shlex.split(last(settings, "ExecStart")), environment)


# The stage after setpriv: the system call filters -------------------------------------------------

SECCOMP_DATA_NR, SECCOMP_DATA_ARCH = 0, 4
AUDIT_ARCH_X86_64 = 0xC000003E
X32_SYSCALL_BIT = 0x40000000
RET_KILL, RET_ALLOW = 0x80000000, 0x7FFF0000
LD_ABS, JEQ, JSET, AND, RET = 0x20, 0x15, 0x45, 0x54, 0x06
PROT_WRITE, PROT_EXEC, SHM_EXEC = 0x2, 0x4, 0o100000
NAMESPACE_FLAGS = 0x00000080 | 0x00020000 | 0x02000000 | 0x04000000 | 0x08000000 | 0x10000000 | 0x20000000 | 0x40000000
SET_ID_BITS = 0o6000


def errno_action(number):
    return 0x00050000 | number


def argument(index):
    return 16 + 8 * index  # the low half of the argument, on a little-endian machine


def syscall_numbers():
    numbers = {}
    with open("/usr/include/x86_64-linux-gnu/asm/unistd_64.h") as f:
        for line in f:
            found = re.match(r"#define __NR_(\w+) (\d+)", line)
            if found:
                numbers[found.group(1)] = int(found.group(2))
    return numbers


def syscall_groups():
    """systemd's own groups (@system-service, @privileged, ...) from systemd-analyze."""
    listed = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True, check=True).stdout
    groups, current = {}, None
    for line in listed.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(names, groups, seen=None):
    seen = set() if seen is None else seen
    for name in names:
        if name in seen:
            continue
        seen.add(name)
        if name.startswith("@"):
            expand(groups[name], groups, seen)
    return {name for name in seen if not name.startswith("@")}


def allowed_syscalls(settings, groups):
    """SystemCallFilter's lines in order: a list allows, a list after ~ takes away."""
    allowed = None
    for line in settings.get("SystemCallFilter", []):
        names = expand(line.lstrip("~").split(), groups)
        if not line.startswith("~"):
            allowed = (allowed or set()) | names
        elif allowed is None:
            raise SystemExit("unit_sandbox: a SystemCallFilter that only denies is not handled")
        else:
            allowed -= names
    return allowed


def only_native_architecture():
    return [(LD_ABS, 0, 0, SECCOMP_DATA_ARCH), (JEQ, 1, 0, AUDIT_ARCH_X86_64), (RET, 0, 0, RET_KILL),
            (LD_ABS, 0, 0, SECCOMP_DATA_NR), (JSET, 0, 1, X32_SYSCALL_BIT), (RET, 0, 0, RET_KILL),
            (RET, 0, 0, RET_ALLOW)]


def allow_list(numbers, action):
    program = [(LD_ABS, 0, 0, SECCOMP_DATA_NR)]
    for number in sorted(numbers):
        program += [(JEQ, 0, 1, number), (RET, 0, 0, RET_ALLOW)]
    return program + [(RET, 0, 0, action)]


def refuse(number, action):
    return [(LD_ABS, 0, 0, SECCOMP_DATA_NR), (JEQ, 0, 1, number), (RET, 0, 0, action), (RET, 0, 0, RET_ALLOW)]


def refuse_if_bits(number, index, bits, action, all_of=False):
    """Refuses the call when its argument has any of bits set (all of them, with all_of)."""
    program = [(LD_ABS, 0, 0, SECCOMP_DATA_NR), (JEQ, 0, 4 if all_of else 3, number), (LD_ABS, 0, 0, argument(index))]
    if all_of:
        program += [(AND, 0, 0, bits), (JEQ, 0, 1, bits)]
    else:
        program += [(JSET, 0, 1, bits)]
    return program + [(RET, 0, 0, action), (RET, 0, 0, RET_ALLOW)]


def refuse_unless(number, index, values, action):
    """Refuses the call unless its argument is one of values."""
    program = [(LD_ABS, 0, 0, SECCOMP_DATA_NR), (JEQ, 0, len(values) + 2, number), (LD_ABS, 0, 0, argument(index))]
    for position, value in enumerate(values):
        program.append((JEQ, len(values) - position, 0, value))
    return program + [(RET, 0, 0, action), (RET, 0, 0, RET_ALLOW)]


def filters(settings):
    """(setting, program) for each filter the unit asks for."""
    names = syscall_numbers()
    nr = names.__getitem__
    refused = errno_action(errno.EPERM)
    error_name = last(settings, "SystemCallErrorNumber")
    action = errno_action(getattr(errno, error_name)) if error_name else RET_KILL
    chosen = []
    if last(settings, "SystemCallArchitectures") == "native":
        chosen.append(("SystemCallArchitectures", only_native_architecture()))
    allowed = allowed_syscalls(settings, syscall_groups())
    if allowed is not None:
        chosen.append(("SystemCallFilter", allow_list({names[n] for n in allowed if n in names}, action)))
    families = " ".join(settings.get("RestrictAddressFamilies", [])).split()
    if families:
        codes = [ADDRESS_FAMILIES[f] for f in families]
        chosen.append(("RestrictAddressFamilies",
                       refuse_unless(nr("socket"), 0, codes, errno_action(errno.EAFNOSUPPORT))))
    if enabled(settings, "RestrictNamespaces"):
        chosen += [("RestrictNamespaces", refuse(nr("unshare"), refused)),
                   ("RestrictNamespaces", refuse(nr("setns"), refused)),
                   ("RestrictNamespaces", refuse_if_bits(nr("clone"), 0, NAMESPACE_FLAGS, refused)),
                   # Its flags sit in memory where a filter cannot look: glibc falls back to clone.
                   ("RestrictNamespaces", refuse(nr("clone3"), errno_action(errno.ENOSYS)))]
    if enabled(settings, "RestrictRealtime"):
        # SCHED_OTHER, SCHED_BATCH and SCHED_IDLE only.
        chosen.append(("RestrictRealtime", refuse_unless(nr("sched_setscheduler"), 1, [0, 3, 5], refused)))
    if enabled(settings, "LockPersonality"):
        # PER_LINUX, or the query that changes nothing.
        chosen.append(("LockPersonality", refuse_unless(nr("personality"), 0, [0, 0xFFFFFFFF], refused)))
    if enabled(settings, "MemoryDenyWriteExecute"):
        writable_code = PROT_WRITE | PROT_EXEC
        chosen += [("MemoryDenyWriteExecute", refuse_if_bits(nr("mmap"), 2, writable_code, refused, all_of=True)),
                   ("MemoryDenyWriteExecute", refuse_if_bits(nr("mprotect"), 2, PROT_EXEC, refused)),
                   ("MemoryDenyWriteExecute", refuse_if_bits(nr("pkey_mprotect"), 2, PROT_EXEC, refused)),
                   ("MemoryDenyWriteExecute", refuse_if_bits(nr("shmat"), 2, SHM_EXEC, refused))]
    if enabled(settings, "RestrictSUIDSGID"):
        chosen += [("RestrictSUIDSGID", refuse_if_bits(nr(name), index, SET_ID_BITS, refused))
                   for name, index in (("chmod", 1), ("fchmod", 1), ("fchmodat", 2))]
    return chosen


def install(program):
    """prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER) with a classic BPF program."""
    code = b"".join(struct.pack("<HBBI", *instruction) for instruction in program)
    buffer = ctypes.create_string_buffer(code)
    fprog = struct.pack("<HxxxxxxQ", len(program), ctypes.addressof(buffer))
    fprog_buffer = ctypes.create_string_buffer(fprog)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    if libc.prctl(22, 2, ctypes.addressof(fprog_buffer), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl PR_SET_SECCOMP")


def seccomp_and_exec(unit, command):
    settings = parse_unit(unit)
    chosen = filters(settings)
    sys.stderr.write("unit_sandbox: seccomp filters of %s\n" % ", ".join(sorted({name for name, _ in chosen})))
    sys.stderr.flush()
    # The kernel runs every filter on each call and takes the strictest answer, so order is free.
    for _, program in chosen:
        install(program)
    os.execv(command[0], command)


def main(argv):
    if len(argv) == 6 and argv[1] == "start":
        start(*argv[2:])
    elif len(argv) > 4 and argv[1] == "seccomp" and argv[3] == "--":
        seccomp_and_exec(argv[2], argv[4:])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
