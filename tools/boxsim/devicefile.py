"""The device file: a JSON document that gives every field of every device record and interface
record the simulator serves, plus optional fault settings and the box's own settings (box.py).

    {
      "devices": [ { "path": "...", "busId": "1-1", ..., "interfaces": [ {...}, ... ] } ],
      "faults": { "delay": 0.5 },
      "box": { "hostname": "box-lab", "token": "a1b2c3", "udpPort": 9000 }
    }

Numbers are JSON integers, or strings "0x..." in hexadecimal. Texts are JSON strings (stored as
UTF-8) or {"hex": "..."} for raw bytes. Every field of the record must be present, no other key is
allowed, and bNumInterfaces must equal the number of interface objects. A device may also have
"bcdUSB" (u16, for its device descriptor; 0x0200 when absent, 0x0300 for a conformant
super-speed device), "import" / "release" (how the box answers an import or release of its bus
id, a mode as in faults.py), "conformant" (true: descriptors as a real device of its speed has
them, see descriptors.py), "disk" ({"image": PATH}: a USB disk backed by that image file, PATH
relative to the device file's folder; see massstorage.py) and "unanswered" (a list of
{"bmRequestType": N, "bRequest": N}: control requests the device never answers).
"""

import json
import os
import re

import box as boxmod
import descriptors
import faults as faultmod
import massstorage
import records

_HEX_NUMBER = re.compile(r"0[xX][0-9a-fA-F]+\Z")


class DeviceFileError(Exception):
    """A device file that cannot be served; the message names the file and the offending place."""


class _Invalid(Exception):
    def __init__(self, where, message):
        super().__init__("%s: %s" % (where, message) if where else message)


def _reject_duplicates(pairs):
    result = {}
    for key, value in pairs:
        if key in result:
            raise ValueError("key %r appears twice in one object" % key)
        result[key] = value
    return result


def _number(where, value, kind):
    _, low, high = records.NUMBER_KINDS[kind]
    if isinstance(value, str) and _HEX_NUMBER.match(value):
        value = int(value, 16)
    elif isinstance(value, bool) or not isinstance(value, int):
        raise _Invalid(where, "expected an integer (or a \"0x...\" string), got %s" % json.dumps(value))
    if not low <= value <= high:
        raise _Invalid(where, "%d is out of range %d..%d for a %s field" % (value, low, high, kind))
    return value


def _text(where, value, width):
    if isinstance(value, str):
        data = value.encode("utf-8")
    elif isinstance(value, dict) and set(value) == {"hex"} and isinstance(value["hex"], str):
        try:
            data = bytes.fromhex(value["hex"])
        except ValueError:
            raise _Invalid(where, "\"hex\" is not an even number of hexadecimal digits") from None
    else:
        raise _Invalid(where, "expected a string or {\"hex\": \"...\"}, got %s" % json.dumps(value))
    if len(data) > width:
        raise _Invalid(where, "text is %d bytes, the field holds at most %d" % (len(data), width))
    return data


def _record(where, obj, fields, extra=(), optional=()):
    if not isinstance(obj, dict):
        raise _Invalid(where, "expected an object")
    known = [field.key for field in fields] + list(extra)
    unknown = sorted(set(obj) - set(known) - set(optional))
    if unknown:
        raise _Invalid(where, "unknown field %r (fields are: %s)"
                       % (unknown[0], ", ".join(known + list(optional))))
    missing = [key for key in known if key not in obj]
    if missing:
        raise _Invalid(where, "missing field %r (every field must be given)" % missing[0])
    result = {}
    for field in fields:
        at = "%s.%s" % (where, field.key)
        if field.kind == "text":
            result[field.key] = _text(at, obj[field.key], field.size)
        else:
            result[field.key] = _number(at, obj[field.key], field.kind)
    return result


OPTIONAL_DEVICE_KEYS = ("bcdUSB", "import", "release", "conformant", "disk", "unanswered")
MASS_STORAGE_INTERFACE = (8, 6, 0x50)   # class, SCSI transparent subclass, Bulk-Only protocol
MAX_UNANSWERED = 64


def _mode(where, value, parse):
    try:
        return parse(value)
    except ValueError as e:
        raise _Invalid(where, str(e)) from None


def _device(where, obj, base_dir):
    device = _record(where, obj, records.DEVICE_FIELDS, extra=("interfaces",),
                     optional=OPTIONAL_DEVICE_KEYS)
    device["bcdUSB"] = _number(where + ".bcdUSB", obj["bcdUSB"], "u16") if "bcdUSB" in obj else None
    device["import"] = (_mode(where + ".import", obj["import"], faultmod.parse_import_mode)
                        if "import" in obj else None)
    device["release"] = (_mode(where + ".release", obj["release"], faultmod.parse_release_mode)
                         if "release" in obj else None)
    device["conformant"] = _fault_flag(where + ".conformant", obj.get("conformant", False))
    device["unanswered"] = _unanswered(where + ".unanswered", obj.get("unanswered", []))
    interfaces = obj["interfaces"]
    if not isinstance(interfaces, list):
        raise _Invalid(where + ".interfaces", "expected a list of interface objects")
    device["interfaces"] = [_record("%s.interfaces[%d]" % (where, i), item, records.INTERFACE_FIELDS)
                            for i, item in enumerate(interfaces)]
    if device["bNumInterfaces"] != len(interfaces):
        raise _Invalid(where, "bNumInterfaces is %d but %d interface objects are given"
                       % (device["bNumInterfaces"], len(interfaces)))
    device["disk"] = _disk(where + ".disk", obj["disk"], device, base_dir) if "disk" in obj else None
    if (descriptors.is_conformant(device) and descriptors.is_super_speed(device)
            and descriptors.bcd_usb(device) < descriptors.SUPER_BCD_USB):
        raise _Invalid(where + ".bcdUSB", "a conformant super-speed device needs 0x0300 or above")
    return device


def _unanswered(where, value):
    """The (bmRequestType, bRequest) pairs of the control requests never answered."""
    if not isinstance(value, list) or len(value) > MAX_UNANSWERED:
        raise _Invalid(where, "expected a list of at most %d objects" % MAX_UNANSWERED)
    pairs = set()
    for i, item in enumerate(value):
        at = "%s[%d]" % (where, i)
        if not isinstance(item, dict) or set(item) != {"bmRequestType", "bRequest"}:
            raise _Invalid(at, "expected {\"bmRequestType\": N, \"bRequest\": N}")
        pairs.add((_number(at + ".bmRequestType", item["bmRequestType"], "u8"),
                   _number(at + ".bRequest", item["bRequest"], "u8")))
    return pairs


def _disk(where, value, device, base_dir):
    """{"image": absolute path} of a disk that can be served: a mass-storage interface with
    endpoints, a speed with bulk transfers, an image of at least one block opened read/write."""
    if not isinstance(value, dict) or set(value) != {"image"} or not isinstance(value["image"], str):
        raise _Invalid(where, "expected {\"image\": PATH}")
    if device["speed"] == descriptors.SPEED_LOW:
        raise _Invalid(where, "a low-speed device has no bulk endpoints for a disk")
    found = [i for i, interface in enumerate(device["interfaces"])
             if (interface["bInterfaceClass"], interface["bInterfaceSubclass"],
                 interface["bInterfaceProtocol"]) == MASS_STORAGE_INTERFACE]
    if not found or found[0] >= descriptors.MAX_ENDPOINT_NUMBER:
        raise _Invalid(where, "needs an interface of class 8, subclass 6, protocol 0x50 among the "
                              "first %d" % descriptors.MAX_ENDPOINT_NUMBER)
    path = os.path.join(base_dir or ".", value["image"])
    try:
        fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
        try:
            size = os.fstat(fd).st_size
        finally:
            os.close(fd)
    except OSError as e:
        raise _Invalid(where + ".image", "cannot open %s for reading and writing: %s"
                       % (path, e.strerror or e)) from None
    if size < massstorage.BLOCK_SIZE:
        raise _Invalid(where + ".image", "%s holds no whole block of %d bytes"
                       % (path, massstorage.BLOCK_SIZE))
    return {"image": os.path.abspath(path)}


# Fault keys of the device file -> (attribute name, check).
def _fault_delay(where, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 <= value <= 86400:
        raise _Invalid(where, "expected a number of seconds from 0 to 86400")
    return float(value)


def _fault_count(where, value):
    return _number(where, value, "u32")


def _fault_flag(where, value):
    if not isinstance(value, bool):
        raise _Invalid(where, "expected true or false")
    return value


FAULT_KEYS = {
    "delay": ("delay", _fault_delay),
    "cutAfter": ("cut_after", _fault_count),
    "closeEarly": ("close_early", _fault_flag),
    "claimCount": ("claim_count", _fault_count),
    "silent": ("silent", _fault_flag),
    "replyDelay": ("reply_delay", _fault_delay),
}


def _faults(obj):
    if not isinstance(obj, dict):
        raise _Invalid("faults", "expected an object")
    result = {}
    for key, value in obj.items():
        if key not in FAULT_KEYS:
            raise _Invalid("faults", "unknown fault %r (faults are: %s)" % (key, ", ".join(FAULT_KEYS)))
        name, check = FAULT_KEYS[key]
        result[name] = check("faults." + key, value)
    return result


def parse(document, base_dir=None):
    """(devices, faults) from a parsed JSON document. devices is a list of dicts with bytes for
    texts and ints for numbers, each with an "interfaces" list, "bcdUSB" (None when not
    given), "import" and "release" (a faults.Mode, or None when not given), "conformant",
    "unanswered" (a set of (bmRequestType, bRequest)) and "disk" ({"image": absolute path} or
    None); relative image paths are taken from base_dir; faults maps fault attribute names (delay,
    cut_after, close_early, claim_count, silent, reply_delay) to values."""
    if not isinstance(document, dict):
        raise _Invalid("", "the top level must be an object with a \"devices\" list")
    unknown = sorted(set(document) - {"devices", "faults", "box"})
    if unknown:
        raise _Invalid("", "unknown top-level key %r (keys are: devices, faults, box)" % unknown[0])
    if "devices" not in document:
        raise _Invalid("", "missing the \"devices\" list")
    if not isinstance(document["devices"], list):
        raise _Invalid("devices", "expected a list of device objects")
    devices = [_device("devices[%d]" % i, obj, base_dir)
               for i, obj in enumerate(document["devices"])]
    faults = _faults(document.get("faults", {}))
    return devices, faults


def load(path):
    """(devices, faults) from the device file at path; DeviceFileError when it cannot be served."""
    devices, faults, _ = load_with_box(path)
    return devices, faults


def load_with_box(path):
    """(devices, faults, box settings as box.parse gives them: {} when the file has no "box")."""
    document = read_json(path)
    try:
        devices, faults = parse(document, os.path.dirname(path))
        return devices, faults, boxmod.parse(document.get("box"))
    except (_Invalid, boxmod.BoxError) as e:
        raise DeviceFileError("%s: %s" % (path, e)) from None


def load_box(path):
    """Box settings from a file that holds just the box object (--box)."""
    try:
        return boxmod.parse(read_json(path))
    except boxmod.BoxError as e:
        raise DeviceFileError("%s: %s" % (path, e)) from None


def read_json(path):
    """The parsed JSON document at path, with repeated keys refused."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise DeviceFileError("%s: cannot read: %s" % (path, e.strerror or e)) from None
    try:
        document = json.loads(raw.decode("utf-8"), object_pairs_hook=_reject_duplicates)
    except UnicodeDecodeError as e:
        raise DeviceFileError("%s: not UTF-8 text: %s" % (path, e)) from None
    except json.JSONDecodeError as e:
        raise DeviceFileError("%s: not valid JSON: %s" % (path, e)) from None
    except ValueError as e:
        raise DeviceFileError("%s: %s" % (path, e)) from None
    return document
