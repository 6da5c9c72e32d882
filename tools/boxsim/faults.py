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
