#!/usr/bin/env python3
"""boxsim: a stand-in for a USB-sharing network box, for bramble's tests and demos.

It serves the box's control port on one address: a connection may ask for the device list and
gets the devices of a JSON device file back, bent by the fault options if any; it may import a
device, and is then served as that device (descriptors, standard control requests) until the
client closes it; or it may release an imported device. How imports and releases are answered can
be chosen per bus id. Events go to a JSON-lines log (--log) so tests can check exactly what arrived
and what was sent.

    python3 tools/boxsim/boxsim.py --devices tools/boxsim/devices.sample.json --listen 127.0.0.1

See README.md beside this file for the device file, the faults and the log.
"""

import argparse
import ipaddress
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import control      # noqa: E402
import devicefile   # noqa: E402
import eventlog     # noqa: E402
import faults as faultmod  # noqa: E402
import records      # noqa: E402

EXIT_USAGE = 2
EXIT_RUNTIME = 1


def parse_listen(text):
    """(host, port) from ADDR[:PORT]; ADDR must be an IP address literal (IPv6 in brackets when a
    port follows). The port defaults to the control port."""
    host, port = text, None
    if text.startswith("["):
        end = text.find("]")
        if end < 0 or (end + 1 < len(text) and text[end + 1] != ":"):
            raise ValueError("malformed bracketed address %r" % text)
        host = text[1:end]
        port = text[end + 2:] if end + 1 < len(text) else None
    elif text.count(":") == 1:
        host, port = text.split(":")
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        raise ValueError("%r is not an IP address" % host) from None
    if port is None:
        number = records.DEFAULT_PORT
    elif not port.isdigit() or not 0 <= int(port) <= 65535:
        raise ValueError("%r is not a port number from 0 to 65535" % port)
    else:
        number = int(port)
    return str(address), number


def _count(text):
    if not text.isdigit() or int(text) > 0xFFFFFFFF:
        raise argparse.ArgumentTypeError("expected a whole number from 0 to 4294967295")
    return int(text)


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 <= value <= 86400:
        raise argparse.ArgumentTypeError("expected a number of seconds from 0 to 86400")
    return value


def _mode_option(parse):
    def convert(text):
        busid, equals, mode = text.partition("=")
        if not equals or not busid:
            raise argparse.ArgumentTypeError("expected BUSID=MODE, got %r" % text)
        encoded = busid.encode("utf-8")
        if len(encoded) > records.BUSID_SIZE:
            raise argparse.ArgumentTypeError("bus id %r is longer than %d bytes"
                                             % (busid, records.BUSID_SIZE))
        try:
            return records.busid_key(encoded), parse(mode)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e)) from None
    return convert


def build_parser():
    parser = argparse.ArgumentParser(
        prog="boxsim", description="Simulates a USB-sharing box's control port.")
    parser.add_argument("--devices", required=True, metavar="FILE", help="JSON device file")
    parser.add_argument("--listen", required=True, metavar="ADDR[:PORT]",
                        help="address to serve on (port %d unless given; 0 picks a free one)"
                             % records.DEFAULT_PORT)
    parser.add_argument("--log", metavar="FILE", help="append one JSON line per event to FILE")
    group = parser.add_argument_group("faults (each overrides the device file's \"faults\")")
    group.add_argument("--delay", type=_seconds, metavar="SECONDS", help="wait before replying")
    group.add_argument("--cut-after", type=_count, metavar="N",
                       help="send only the first N bytes of the reply, then close")
    group.add_argument("--close-early", action="store_true", default=None,
                       help="close right after reading the request, sending nothing")
    group.add_argument("--claim-count", type=_count, metavar="N",
                       help="put N in NumDevices whatever is sent, then hold the connection open")
    group.add_argument("--silent", action="store_true", default=None,
                       help="read the request, never answer, hold the connection open")
    group.add_argument("--reply-delay", type=_seconds, metavar="SECONDS",
                       help="wait before every reply on every connection, transfers included")
    group.add_argument("--ignore-file-faults", action="store_true",
                       help="disregard the device file's \"faults\" and its devices' "
                            "\"import\" and \"release\" modes")
    modes = parser.add_argument_group(
        "import and release (each overrides the device's \"import\" or \"release\" in the file)")
    modes.add_argument("--import", dest="import_modes", action="append", default=[],
                       type=_mode_option(faultmod.parse_import_mode), metavar="BUSID=MODE",
                       help="answer imports of BUSID so: " + faultmod.IMPORT_MODE_WORDS)
    modes.add_argument("--release", dest="release_modes", action="append", default=[],
                       type=_mode_option(faultmod.parse_release_mode), metavar="BUSID=MODE",
                       help="answer releases of BUSID so: " + faultmod.RELEASE_MODE_WORDS)
    return parser


def mode_table(devices, key, given, ignore_file):
    """Bus id (records.busid_key) -> faults.Mode: the devices' own modes (unless ignore_file), then the
    command line's (bus id, Mode) pairs over them, the last for a bus id winning. A bus id
    on the command line must be one of a device."""
    known = [records.busid_key(device["busId"]) for device in devices]
    table = {}
    if not ignore_file:
        for busid, device in reversed(list(zip(known, devices))):   # the first device wins
            if device[key] is not None:
                table[busid] = device[key]
    for busid, mode in given:
        if busid not in known:
            raise ValueError("--%s: no device with bus id %r in the device file"
                             % (key, records.busid_text(busid)))
        table[busid] = mode
    return table


def describe_modes(table):
    return {records.busid_text(busid): mode.text for busid, mode in table.items()}


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        host, port = parse_listen(args.listen)
    except ValueError as e:
        parser.error("--listen: %s" % e)
    try:
        devices, file_faults = devicefile.load(args.devices)
    except devicefile.DeviceFileError as e:
        print("boxsim: error: device file %s" % e, file=sys.stderr)
        return EXIT_USAGE
    if args.ignore_file_faults:
        file_faults = {}
    given = {name: getattr(args, name) for name in faultmod.NAMES if getattr(args, name) is not None}
    faults = faultmod.merge(file_faults, given)
    conflict = faultmod.conflicts(faults)
    if conflict:
        print("boxsim: error: %s" % conflict, file=sys.stderr)
        return EXIT_USAGE
    try:
        import_modes = mode_table(devices, "import", args.import_modes, args.ignore_file_faults)
        release_modes = mode_table(devices, "release", args.release_modes, args.ignore_file_faults)
    except ValueError as e:
        print("boxsim: error: %s" % e, file=sys.stderr)
        return EXIT_USAGE

    try:
        log = eventlog.EventLog(args.log)
    except OSError as e:
        print("boxsim: error: cannot open the log %s: %s" % (args.log, e.strerror or e), file=sys.stderr)
        return EXIT_USAGE
    try:
        server = control.ControlServer(host, port, devices, faults, log, import_modes, release_modes)
    except OSError as e:
        print("boxsim: error: cannot listen on %s: %s"
              % (control.format_address(host, port), e.strerror or e), file=sys.stderr)
        return EXIT_RUNTIME

    stopped_by = []

    def on_signal(signum, _frame):
        stopped_by.append(signal.Signals(signum).name)
        server.stop()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.set_wakeup_fd(server.wakeup_fileno(), warn_on_full_buffer=False)

    log.write("listening", address=server.address, devices=len(devices), faults=faults.active(),
              reply_delay=faults.reply_delay,
              import_modes=describe_modes(import_modes), release_modes=describe_modes(release_modes))
    print("listening on %s" % server.address, flush=True)
    server.serve_forever()
    signal.set_wakeup_fd(-1)
    server.close()
    log.write("stopped", signal=stopped_by[0] if stopped_by else None)
    log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
