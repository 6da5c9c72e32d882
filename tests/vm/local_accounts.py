"""Local accounts for the cases inside the VM, where the host's / (and with it /etc) is read-only:
copies of /etc/passwd and /etc/group with the new accounts' lines, on a tmpfs of their own,
bind-mounted over the originals, so that every program of this mount namespace reads them through
NSS (files) as it would real accounts; and commands run as one of those accounts."""

import os
import subprocess

PASSWD = "/etc/passwd"
GROUP = "/etc/group"
# Enough for the copies of the host's two files; a larger pair means something else is wrong.
COPIES_SIZE = "1m"
SHELL = "/usr/sbin/nologin"


def _entries(path):
    with open(path) as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def _merged_groups(lines, groups):
    """The group file's lines with each of groups ((name, gid, members)) added, or its members
    joined to the line of a group the host already has (the Debian package makes "bramble")."""
    lines = list(lines)
    for name, gid, members in groups:
        found = [i for i, line in enumerate(lines) if line.split(":")[0] == name]
        if found:
            fields = lines[found[0]].split(":")
            fields[3] = ",".join([m for m in fields[3].split(",") if m] + list(members))
            lines[found[0]] = ":".join(fields)
        else:
            lines.append("%s:x:%d:%s" % (name, gid, ",".join(members)))
    return lines


def _write(path, lines):
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o644)


def _mount(*args):
    subprocess.run(["mount", *args], check=True, capture_output=True, text=True, timeout=30)


def _unmount(path):
    subprocess.run(["umount", path], check=True, capture_output=True, text=True, timeout=30)


def add(folder, users, groups, cleanups):
    """Makes users ((name, uid): each with a primary group of its own name and number) and groups
    ((name, gid, member names)) known to this mount namespace, by copies under folder (a tmpfs
    is mounted there). cleanups(function) is called with each undo step, in the order of doing,
    so that a unittest case's addCleanup undoes them last first."""
    taken_names = {line.split(":")[0] for line in _entries(PASSWD) + _entries(GROUP)}
    # A user's number is its primary group's too.
    taken_ids = {int(line.split(":")[2]) for line in _entries(PASSWD) + _entries(GROUP)}
    clash = [(name, uid) for name, uid in users if name in taken_names or uid in taken_ids]
    if clash:
        raise AssertionError("this system already has the accounts or ids %s" % clash)
    _mount("-t", "tmpfs", "-o", "size=%s,mode=0755" % COPIES_SIZE, "tmpfs", folder)
    cleanups(lambda: _unmount(folder))
    passwd = _entries(PASSWD) + ["%s:x:%d:%d:bramble test account:/nonexistent:%s" % (name, uid, uid, SHELL)
                                 for name, uid in users]
    group = _merged_groups(_entries(GROUP), [(name, uid, ()) for name, uid in users] + list(groups))
    for original, lines in ((PASSWD, passwd), (GROUP, group)):
        copy = os.path.join(folder, os.path.basename(original))
        _write(copy, lines)
        _mount("--bind", copy, original)
        cleanups(lambda path=original: _unmount(path))


def group_id(name):
    """The number the group file in effect gives the group name."""
    [gid] = [int(line.split(":")[2]) for line in _entries(GROUP) if line.split(":")[0] == name]
    return gid


def run_as(name, command, timeout=60):
    """Runs command (a list) as the account name, with its groups as the group file lists them and
    no others (setpriv --init-groups), from /, with a plain environment; the CompletedProcess,
    output as text."""
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": "/nonexistent"}
    return subprocess.run(["setpriv", "--reuid=" + name, "--regid=" + name, "--init-groups", *command],
                          cwd="/", env=environment, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)
