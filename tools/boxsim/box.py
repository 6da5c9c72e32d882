"""The box itself, as its UDP port and its web API show it: names, version, token, administrator
password, cloud settings and the overview. Read from the "box" object of the device file (or the
file of --box); every member is optional.

    {
      "hostname": "box-lab", "hardware": "BX-4U", "software": "2.1.110", "token": "a1b2c3",
      "password": "admin", "cloud": {"username": "SN123456"},
      "interface": {"lan": {...}}, "usb": {"1-1": {...}},
      "ping": {...},            any JSON: sent as the Ping answer instead of the one built here
      "overview": {...},        any JSON: the data of /api/overview instead of the one built here
      "udpPort": 9000, "webPort": 80,      serve that port (the command line may say so instead)
      "udpModes": ["GetCloud=silent"], "webModes": ["/api/overview=code:503"]
    }
"""

import hashlib
import ipaddress
import json

import faults as faultmod

TEXT_KEYS = ("hostname", "hardware", "software", "token", "password")
OBJECT_KEYS = ("cloud", "interface", "usb")
ANY_KEYS = ("ping", "overview")
PORT_KEYS = ("udpPort", "webPort")
MODE_KEYS = {"udpModes": faultmod.parse_keyed_udp_mode, "webModes": faultmod.parse_keyed_web_mode}
KEYS = TEXT_KEYS + OBJECT_KEYS + ANY_KEYS + PORT_KEYS + tuple(MODE_KEYS)

DEFAULT_PASSWORD = "admin"
DEFAULT_HARDWARE = "BOXSIM-4U"
DEFAULT_SOFTWARE = "2.1.110"


class BoxError(ValueError):
    """A box object that cannot be served; the message names the member."""


def compact(value):
    """JSON as the box writes it: no spaces, UTF-8 left as it is."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def passwd_for(password, token):
    """What GetCloud's passwd must be: MD5 of the password followed by the token, upper-case hex."""
    return hashlib.md5((password + token).encode("utf-8")).hexdigest().upper()


def parse(obj, where="box"):
    """Checks a box object; returns a dict with only the members given (modes parsed to lists of
    (key, Mode))."""
    if obj is None:
        return {}
    if not isinstance(obj, dict):
        raise BoxError("%s: expected an object" % where)
    unknown = sorted(set(obj) - set(KEYS))
    if unknown:
        raise BoxError("%s: unknown member %r (members are: %s)" % (where, unknown[0], ", ".join(KEYS)))
    result = {}
    for key, value in obj.items():
        at = "%s.%s" % (where, key)
        if key in TEXT_KEYS and not isinstance(value, str):
            raise BoxError("%s: expected a string (use \"ping\" to send something else)" % at)
        if key in OBJECT_KEYS and not isinstance(value, dict):
            raise BoxError("%s: expected an object" % at)
        if key in PORT_KEYS and (isinstance(value, bool) or not isinstance(value, int)
                                 or not 0 <= value <= 65535):
            raise BoxError("%s: expected a port number from 0 to 65535" % at)
        if key in MODE_KEYS:
            if not isinstance(value, list):
                raise BoxError("%s: expected a list of mode texts" % at)
            try:
                value = [MODE_KEYS[key](item) for item in value]
            except ValueError as e:
                raise BoxError("%s: %s" % (at, e)) from None
        result[key] = value
    return result


def _text(value):
    return value.rstrip(b"\0").decode("utf-8", "replace") if isinstance(value, bytes) else value


def _usb_from_devices(devices):
    """The overview's usb member when the box object has none: one object per device of the
    device file, keyed by bus id. The member names are this simulator's own choice."""
    usb = {}
    for device in devices:
        busid = _text(device["busId"])
        usb[busid] = {
            "busid": busid, "vid": "%04x" % device["idVendor"], "pid": "%04x" % device["idProduct"],
            "product": _text(device["product"]), "serial": _text(device["serial"]),
            "status": device["status"], "client": _text(device["clientHost"]),
        }
    return usb


class Box:
    """What the box answers, from its settings (parse()), its address and the device list."""

    def __init__(self, settings, address, devices=()):
        self.settings = settings
        self.address = address
        packed = ipaddress.ip_address(address).packed
        digits = packed.hex()
        self.hostname = settings.get("hostname", "boxsim-" + address.replace(".", "-").replace(":", "-"))
        self.hardware = settings.get("hardware", DEFAULT_HARDWARE)
        self.software = settings.get("software", DEFAULT_SOFTWARE)
        self.token = settings.get("token", "bx" + digits[-8:])
        self.password = settings.get("password", DEFAULT_PASSWORD)
        self.cloud = settings.get("cloud", {
            "enable": False, "server": "", "username": "SN%06d" % (int(digits[-8:], 16) % 1000000),
            "password": ""})
        self.interface = settings.get("interface", {
            "lan": {"ip": address, "mac": "02:00:" + ":".join("%02x" % b for b in packed[-4:])}})
        self.usb = settings.get("usb") if "usb" in settings else _usb_from_devices(devices)

    def ping_answer(self):
        if "ping" in self.settings:
            return self.settings["ping"]
        return {"hostname": self.hostname, "hardware": self.hardware, "software": self.software,
                "token": self.token}

    def check_get_cloud(self, request):
        """(token right, passwd right) for a decoded GetCloud object."""
        token = request.get("token")
        passwd = request.get("passwd")
        token_ok = isinstance(token, str) and token == self.token
        passwd_ok = isinstance(passwd, str) and passwd == passwd_for(self.password, self.token)
        return token_ok, passwd_ok

    def overview(self):
        if "overview" in self.settings:
            return self.settings["overview"]
        return {"baseinfo": {"hardware": self.hardware, "software": self.software,
                             "hostname": self.hostname},
                "interface": self.interface, "usb": self.usb}
