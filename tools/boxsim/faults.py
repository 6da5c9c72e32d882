"""How the simulator misbehaves on a connection, and which combinations make sense.

    delay        wait this many seconds after the request, before doing anything else
    cut_after    send only the first N bytes of the reply, then close
    close_early  close right after reading the request, sending nothing
    claim_count  put N in NumDevices whatever is sent, then hold the connection open
    silent       read the request, never answer, hold the connection open

delay goes with any of the others. cut_after and claim_count go together: the first N bytes of
the reply with the claimed count are sent, then the connection is closed. close_early and silent
each rule out every other fault but delay.
"""

import dataclasses


@dataclasses.dataclass
class Faults:
    delay: float = 0.0
    cut_after: int = None
    close_early: bool = False
    claim_count: int = None
    silent: bool = False

    def active(self):
        """Names of the faults that are switched on."""
        on = {
            "delay": self.delay > 0,
            "cut_after": self.cut_after is not None,
            "close_early": self.close_early,
            "claim_count": self.claim_count is not None,
            "silent": self.silent,
        }
        return [name for name in NAMES if on[name]]


NAMES = [field.name for field in dataclasses.fields(Faults)]
OPTION_NAMES = {name: "--" + name.replace("_", "-") for name in NAMES}
_EXCLUSIVE = ("close_early", "silent")


def merge(from_file, from_command_line):
    """Faults from the device file, each overridden by the command line where it gives one.
    Both are dicts of fault name -> value; a missing name means "not given"."""
    values = dict(from_file)
    values.update(from_command_line)
    return Faults(**values)


def conflicts(faults):
    """A message naming two faults that cannot be combined, or None."""
    active = [name for name in faults.active() if name != "delay"]
    for name in _EXCLUSIVE:
        if name in active and len(active) > 1:
            other = next(n for n in active if n != name)
            return "%s cannot be combined with %s" % (OPTION_NAMES[name], OPTION_NAMES[other])
    return None
