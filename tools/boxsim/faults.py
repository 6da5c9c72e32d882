"""How the simulator misbehaves on a connection, and which combinations make sense.

    delay        wait this many seconds after the request, before doing anything else
    cut_after    send only the first N bytes of the reply, then close
    close_early  close right after reading the request, sending nothing
    claim_count  put N in NumDevices whatever is sent, then hold the connection open
    silent       read the request, never answer, hold the connection open
    reply_delay  wait this many seconds before every reply on every connection (device list,
                 import, release, each transfer reply)

The first five bend the device-list exchange only. delay and reply_delay go with any of the others. cut_after and claim_count go together: the first N bytes of
the reply with the claimed count are sent, then the connection is closed. close_early and silent
each rule out every other fault but delay.
"""

import collections
import dataclasses
import json
import re


@dataclasses.dataclass
class Faults:
    delay: float = 0.0
    cut_after: int = None
    close_early: bool = False
    claim_count: int = None
    silent: bool = False
    reply_delay: float = 0.0

    def active(self):
        """Names of the faults that are switched on."""
        on = {
            "delay": self.delay > 0,
            "cut_after": self.cut_after is not None,
            "close_early": self.close_early,
            "claim_count": self.claim_count is not None,
            "silent": self.silent,
            "reply_delay": self.reply_delay > 0,
        }
        return [name for name in NAMES if on[name]]


NAMES = [field.name for field in dataclasses.fields(Faults)]
OPTION_NAMES = {name: "--" + name.replace("_", "-") for name in NAMES}
_EXCLUSIVE = ("close_early", "silent")
_COMBINE_WITH_ANY = ("delay", "reply_delay")


def merge(from_file, from_command_line):
    """Faults from the device file, each overridden by the command line where it gives one.
    Both are dicts of fault name -> value; a missing name means "not given"."""
    values = dict(from_file)
    values.update(from_command_line)
    return Faults(**values)


def conflicts(faults):
    """A message naming two faults that cannot be combined, or None."""
    active = [name for name in faults.active() if name not in _COMBINE_WITH_ANY]
    for name in _EXCLUSIVE:
        if name in active and len(active) > 1:
            other = next(n for n in active if n != name)
            return "%s cannot be combined with %s" % (OPTION_NAMES[name], OPTION_NAMES[other])
    return None


# --- per-bus-id behaviour of the import and release requests ---------------------------------------
#
# A mode is written as text: a name, or "status:N" / "code:N" with N in decimal or "0x..." hex.
#
#   import:  normal, busy (status 2), nodev (status 4), status:N (status N, no record; N may be 0),
#            wrong-busid (status 0, a record whose bus id differs from the one asked for),
#            wrong-version (header version 0x0111, otherwise as normal), silent, close
#   release: normal, status:N (header with status N, no detach code, nothing released),
#            code:N (released as normal, but detach code N is sent), silent, close

class Mode(collections.namedtuple("Mode", "kind value text")):
    """kind: normal, status, code, wrong-busid, wrong-version, silent or close; value: the number
    of a status or code mode; text: as written."""


NORMAL = Mode("normal", None, "normal")
IMPORT_NAMED = {
    "normal": NORMAL,
    "busy": Mode("status", 2, "busy"),
    "nodev": Mode("status", 4, "nodev"),
    "wrong-busid": Mode("wrong-busid", None, "wrong-busid"),
    "wrong-version": Mode("wrong-version", None, "wrong-version"),
    "silent": Mode("silent", None, "silent"),
    "close": Mode("close", None, "close"),
}
RELEASE_NAMED = {name: IMPORT_NAMED[name] for name in ("normal", "silent", "close")}
# prefix -> (kind, smallest, largest)
IMPORT_NUMBERED = {"status": ("status", 0, 0xFFFFFFFF)}
RELEASE_NUMBERED = {"status": ("status", 0, 0xFFFFFFFF), "code": ("code", -0x80000000, 0x7FFFFFFF)}
IMPORT_MODE_WORDS = "normal, busy, nodev, status:N, wrong-busid, wrong-version, silent, close"
RELEASE_MODE_WORDS = "normal, status:N, code:N, silent, close"


def _parse_number(text):
    negative = text.startswith("-")
    digits = text[1:] if negative else text
    if re.fullmatch(r"0[xX][0-9a-fA-F]+", digits):
        value = int(digits, 16)
    elif re.fullmatch(r"[0-9]+", digits):
        value = int(digits)
    else:
        raise ValueError("%r is not a number" % text)
    return -value if negative else value


def _parse_mode(text, named, numbered, words):
    if not isinstance(text, str):
        raise ValueError("expected a mode (%s)" % words)
    if text in named:
        return named[text]
    prefix, colon, number = text.partition(":")
    if colon and prefix in numbered:
        kind, low, high = numbered[prefix]
        value = _parse_number(number)
        if not low <= value <= high:
            raise ValueError("%s:%d is out of range %d..%d" % (prefix, value, low, high))
        return Mode(kind, value, text)
    raise ValueError("unknown mode %r (modes are: %s)" % (text, words))


def parse_import_mode(text):
    return _parse_mode(text, IMPORT_NAMED, IMPORT_NUMBERED, IMPORT_MODE_WORDS)


def parse_release_mode(text):
    return _parse_mode(text, RELEASE_NAMED, RELEASE_NUMBERED, RELEASE_MODE_WORDS)


# --- how the box's UDP port and web API misbehave ------------------------------------------------
#
# Both are written [KEY=]MODE: the key (a UDP command name such as Ping, or a web path such as
# /api/overview) limits the mode to that command or path; without one it holds for all of them,
# and a keyed mode wins over it.
#
#   udp: normal, garbage (random bytes outside the base64 alphabet), nonjson (base64 of a text
#        that is not JSON), oversize[:N] (N bytes of base64, 1500 unless given, whose first 1024
#        bytes decode to the whole answer too; N a multiple of 4), silent, slow:SECONDS
#   web: normal, code:N[:MSG] (envelope code N, msg MSG or "busy"), http:N (HTTP status N),
#        slow:SECONDS (then as normal), hang, endless[:close|chunked|length|extension], notobject (data is a
#        list), nodata (no data member), data:JSON (data is that JSON text), notjson

UDP_MODE_WORDS = "normal, garbage, nonjson, oversize[:N], silent, slow:SECONDS"
WEB_MODE_WORDS = ("normal, code:N[:MSG], http:N, slow:SECONDS, hang, endless[:close|chunked|length|extension], "
                  "notobject, nodata, data:JSON, notjson")
UDP_LARGEST = 65507           # the most an IPv4 UDP datagram can carry
OVERSIZE_DEFAULT = 1500
ENDLESS_KINDS = ("close", "chunked", "length", "extension")


def _seconds_value(text, mode_text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 <= value <= 86400:
        raise ValueError("%r: expected a number of seconds from 0 to 86400" % mode_text)
    return value


def parse_udp_mode(text):
    if not isinstance(text, str):
        raise ValueError("expected a UDP mode (%s)" % UDP_MODE_WORDS)
    name, colon, arg = text.partition(":")
    if not colon and name in ("normal", "garbage", "nonjson", "silent", "oversize"):
        return Mode(name, OVERSIZE_DEFAULT if name == "oversize" else None, text)
    if colon and name == "oversize":
        size = _parse_number(arg)
        # base64 comes in groups of 4, so only a multiple of 4 can be met exactly.
        if not 1025 <= size <= UDP_LARGEST or size % 4:
            raise ValueError("%r: the size must be a multiple of 4 from 1028 to %d"
                             % (text, UDP_LARGEST // 4 * 4))
        return Mode("oversize", size, text)
    if colon and name == "slow":
        return Mode("slow", _seconds_value(arg, text), text)
    raise ValueError("unknown UDP mode %r (modes are: %s)" % (text, UDP_MODE_WORDS))


def parse_web_mode(text):
    if not isinstance(text, str):
        raise ValueError("expected a web mode (%s)" % WEB_MODE_WORDS)
    name, colon, arg = text.partition(":")
    if not colon and name in ("normal", "hang", "notobject", "nodata", "notjson"):
        return Mode(name, None, text)
    if name == "endless":
        kind = arg if colon else "close"
        if kind not in ENDLESS_KINDS:
            raise ValueError("%r: endless is endless, endless:chunked, endless:length or endless:extension" % text)
        return Mode("endless", kind, text)
    if colon and name == "code":
        number, _, message = arg.partition(":")
        value = _parse_number(number)
        if not -0x80000000 <= value <= 0x7FFFFFFF:
            raise ValueError("%r: the code must fit 32 bits" % text)
        return Mode("code", (value, message or "busy"), text)
    if colon and name == "http":
        value = _parse_number(arg)
        if not 100 <= value <= 999:
            raise ValueError("%r: an HTTP status is from 100 to 999" % text)
        return Mode("http", value, text)
    if colon and name == "slow":
        return Mode("slow", _seconds_value(arg, text), text)
    if colon and name == "data":
        try:
            return Mode("data", json.loads(arg), text)
        except ValueError:
            raise ValueError("%r: data:JSON needs a JSON text after the colon" % text) from None
    raise ValueError("unknown web mode %r (modes are: %s)" % (text, WEB_MODE_WORDS))


def parse_keyed_udp_mode(text):
    """(command or None, Mode) from [CMD=]MODE."""
    if not isinstance(text, str):
        raise ValueError("expected [CMD=]MODE")
    key, equals, mode = text.partition("=")
    if not equals:
        return None, parse_udp_mode(text)
    if not key:
        raise ValueError("%r: the command before = is empty" % text)
    return key, parse_udp_mode(mode)


def parse_keyed_web_mode(text):
    """(path or None, Mode) from [PATH=]MODE; a key is taken only when the text starts with "/", so
    data:JSON may hold "=" freely."""
    if not isinstance(text, str):
        raise ValueError("expected [PATH=]MODE")
    if text.startswith("/"):
        key, equals, mode = text.partition("=")
        if not equals:
            raise ValueError("%r: expected PATH=MODE" % text)
        return key, parse_web_mode(mode)
    return None, parse_web_mode(text)


def pick(table, key):
    """The mode for key from a {key or None: Mode} table: its own, else the one for all, else
    normal."""
    return table.get(key) or table.get(None) or NORMAL
