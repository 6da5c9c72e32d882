#!/usr/bin/env python3
"""boxsim: a stand-in for a USB-sharing network box, for bramble's tests and demos.

It serves the box's control port on one address: a connection may ask for the device list and
gets the devices of a JSON device file back, bent by the fault options if any; it may import a
device, and is then served as that device (descriptors, standard control requests) until the
client closes it; or it may release an imported device. How imports and releases are answered can
be chosen per bus id. On request it also serves the box's UDP port (discovery and commands, --udp)
and its web API (--web), each with modes of misbehaving of its own. Events go to a JSON-lines log
(--log) so tests can check exactly what arrived and what was sent.

    python3 tools/boxsim/boxsim.py --devices tools/boxsim/devices.sample.json --listen 127.0.0.1
    python3 tools/boxsim/boxsim.py --devices FILE --listen 127.0.0.2:0 --udp --web-port 0

See README.md beside this file for the device file, the faults and the log.
"""

import argparse
import ipaddress
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import box as boxmod  # noqa: E402
import control      # noqa: E402
import devicefile   # noqa: E402
import eventlog     # noqa: E402
import faults as faultmod  # noqa: E402
import records      # noqa: E402
import udp          # noqa: E402
import web          # noqa: E402
from stopsignal import format_address  # noqa: E402

UDP_PORT = 9000
WEB_PORT = 80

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


def _port(text):
    if not text.isdigit() or int(text) > 65535:
        raise argparse.ArgumentTypeError("expected a port number from 0 to 65535")
    return int(text)


def _keyed_mode(parse):
    def convert(text):
        try:
            return parse(text)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e)) from None
    return convert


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
    group.add_argument("--keepalive", type=_seconds, metavar="SECONDS",
                       help="probe a connection silent for SECONDS and end it after three unanswered probes")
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
    box = parser.add_argument_group(
        "the box's UDP port and web API (each overrides the \"box\" object of the files)")
    box.add_argument("--box", metavar="FILE",
                     help="JSON file holding the box object; replaces the device file's \"box\"")
    box.add_argument("--udp", action="store_true",
                     help="serve discovery and commands on UDP port %d" % UDP_PORT)
    box.add_argument("--udp-port", type=_port, metavar="PORT",
                     help="serve them on PORT instead (implies --udp; 0 picks a free one)")
    box.add_argument("--udp-mode", dest="udp_modes", action="append", default=[],
                     type=_keyed_mode(faultmod.parse_keyed_udp_mode), metavar="[CMD=]MODE",
                     help="answer CMD (every command without CMD=) so: " + faultmod.UDP_MODE_WORDS)
    box.add_argument("--web", action="store_true",
                     help="serve the web API on HTTP port %d" % WEB_PORT)
    box.add_argument("--web-port", type=_port, metavar="PORT",
                     help="serve it on PORT instead (implies --web; 0 picks a free one)")
    box.add_argument("--web-mode", dest="web_modes", action="append", default=[],
                     type=_keyed_mode(faultmod.parse_keyed_web_mode), metavar="[PATH=]MODE",
                     help="answer PATH (every path without PATH=) so: " + faultmod.WEB_MODE_WORDS)
    return parser


def keyed_modes(from_file, given):
    """{key or None: faults.Mode}: the file's (key, Mode) pairs, then the command line's over
    them, the last for a key winning."""
    table = {}
    for key, mode in list(from_file) + list(given):
        table[key] = mode
    return table


def describe_keyed(table):
    return {("*" if key is None else key): mode.text for key, mode in table.items()}


def served_port(flag, port, settings, key, default):
    """The port of the UDP side or the web side, or None when it is not served."""
    if port is not None:
        return port
    if key in settings:
        return settings[key]
    return default if flag else None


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
        devices, file_faults, settings = devicefile.load_with_box(args.devices)
    except devicefile.DeviceFileError as e:
        print("boxsim: error: device file %s" % e, file=sys.stderr)
        return EXIT_USAGE
    if args.box is not None:
        try:
            settings = devicefile.load_box(args.box)
        except devicefile.DeviceFileError as e:
            print("boxsim: error: box file %s" % e, file=sys.stderr)
            return EXIT_USAGE
    udp_port = served_port(args.udp, args.udp_port, settings, "udpPort", UDP_PORT)
    web_port = served_port(args.web, args.web_port, settings, "webPort", WEB_PORT)
    if udp_port is not None and (not udp.is_ipv4(host) or host == "0.0.0.0"):
        parser.error("--udp: the box answers from its own address, so --listen must be one "
                     "IPv4 address (not %s)" % host)
    file_udp = [] if args.ignore_file_faults else settings.get("udpModes", [])
    file_web = [] if args.ignore_file_faults else settings.get("webModes", [])
    udp_modes = keyed_modes(file_udp, args.udp_modes)
    web_modes = keyed_modes(file_web, args.web_modes)
    the_box = boxmod.Box(settings, host, devices)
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
        server = control.ControlServer(host, port, devices, faults, log, import_modes, release_modes,
                                       keepalive=args.keepalive)
    except OSError as e:
        print("boxsim: error: cannot listen on %s: %s"
              % (format_address(host, port), e.strerror or e), file=sys.stderr)
        return EXIT_RUNTIME
    sides = []      # the UDP and web servers, bound before anything is printed
    for wanted, kind, make, modes in ((udp_port, "UDP", udp.UdpServer, udp_modes),
                                      (web_port, "web", web.WebServer, web_modes)):
        if wanted is None:
            continue
        try:
            sides.append(make(host, wanted, the_box, modes, log))
        except OSError as e:
            print("boxsim: error: cannot serve %s on %s: %s"
                  % (kind, format_address(host, wanted), e.strerror or e), file=sys.stderr)
            return EXIT_RUNTIME

    stopped_by = []

    def on_signal(signum, _frame):
        stopped_by.append(signal.Signals(signum).name)
        for side in sides:
            side.stop()
        server.stop()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.set_wakeup_fd(server.wakeup_fileno(), warn_on_full_buffer=False)

    log.write("listening", address=server.address, devices=len(devices), faults=faults.active(),
              reply_delay=faults.reply_delay,
              import_modes=describe_modes(import_modes), release_modes=describe_modes(release_modes))
    lines = ["listening on %s" % server.address]
    for side in sides:
        if isinstance(side, udp.UdpServer):
            log.write("udp_listening", address=side.address, broadcasts=side.broadcasts,
                      modes=describe_keyed(udp_modes), hostname=the_box.hostname,
                      token=the_box.token)
            lines.append("udp listening on %s" % side.address)
        else:
            log.write("web_listening", address=side.address, modes=describe_keyed(web_modes))
            lines.append("web listening on %s" % side.address)
        side.start()
    print("\n".join(lines), flush=True)
    server.serve_forever()
    signal.set_wakeup_fd(-1)
    for side in sides:
        side.stop()
        side.close()
    server.close()
    log.write("stopped", signal=stopped_by[0] if stopped_by else None)
    log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
