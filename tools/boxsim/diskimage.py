#!/usr/bin/env python3
"""Makes a FAT disk image for the simulated USB disk, with files in it, as an ordinary user: the
file system is made with mkfs.vfat and filled with mcopy (Debian's dosfstools and mtools), with
no loop mount and no root. The image is a bare file system (no partition table), as many USB
sticks are; a host mounts the disk itself (/dev/sdX).

    python3 tools/boxsim/diskimage.py IMAGE --size-mib 16 --add hello.txt=/tmp/hello.txt
    python3 tools/boxsim/diskimage.py IMAGE --list
    python3 tools/boxsim/diskimage.py IMAGE --extract hello.txt

or from Python: diskimage.make(path, size_mib, {"hello.txt": b"bytes"}), read_file(path, name).
"""

import argparse
import os
import subprocess
import sys
import tempfile

MAX_SIZE_MIB = 4096
TOOL_TIMEOUT = 60


class ImageError(Exception):
    """A tool failed or is missing; the message names it and what it said."""


def _run(args, env_extra=None):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", **(env_extra or {}))
    try:
        proc = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TOOL_TIMEOUT, env=env)
    except FileNotFoundError:
        raise ImageError("%s is not installed (Debian packages dosfstools and mtools)"
                         % args[0]) from None
    if proc.returncode != 0:
        raise ImageError("%s failed (%d): %s" % (" ".join(args), proc.returncode,
                                                 proc.stderr.decode("utf-8", "replace").strip()))
    return proc.stdout


def make(path, size_mib, files=None, label="BOXSIM"):
    """Writes a FAT image of size_mib MiB at path (replacing it) holding files: name -> bytes."""
    if not 1 <= size_mib <= MAX_SIZE_MIB:
        raise ImageError("size %d MiB is outside 1..%d" % (size_mib, MAX_SIZE_MIB))
    with open(path, "wb") as f:
        f.truncate(size_mib << 20)
    _run(["mkfs.vfat", "-n", label, path])
    for name, data in (files or {}).items():
        with tempfile.NamedTemporaryFile() as source:
            source.write(data)
            source.flush()
            _run(["mcopy", "-o", "-i", path, source.name, "::/" + name])


def read_file(path, name):
    """The bytes of file name in the image at path."""
    return _run(["mtype", "-i", path, "::/" + name])


def list_files(path):
    """The names in the image's root folder."""
    out = _run(["mdir", "-b", "-i", path, "::/"]).decode("utf-8", "replace")
    return [line.rsplit("/", 1)[-1] for line in out.splitlines() if line.strip()]


def main(argv):
    parser = argparse.ArgumentParser(prog="diskimage", description=__doc__.split("\n")[0])
    parser.add_argument("image")
    parser.add_argument("--size-mib", type=int, help="make the image, this big")
    parser.add_argument("--add", action="append", default=[], metavar="NAME=FILE",
                        help="with --size-mib: put FILE into the image as NAME")
    parser.add_argument("--list", action="store_true", help="print the root folder's names")
    parser.add_argument("--extract", metavar="NAME", help="write file NAME to standard output")
    args = parser.parse_args(argv)
    try:
        if args.size_mib is not None:
            files = {}
            for item in args.add:
                name, equals, source = item.partition("=")
                if not equals or not name:
                    parser.error("--add expects NAME=FILE, got %r" % item)
                with open(source, "rb") as f:
                    files[name] = f.read()
            make(args.image, args.size_mib, files)
        if args.list:
            print("\n".join(list_files(args.image)))
        if args.extract:
            sys.stdout.buffer.write(read_file(args.image, args.extract))
    except (ImageError, OSError) as e:
        print("diskimage: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
