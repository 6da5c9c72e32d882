"""Byte layout of the control port: the 8-byte header, the device-list reply, and the device and
interface records inside it; the import and release exchanges; and the transfer commands and
replies on a connection that serves an imported device.

Every integer wider than one byte is big-endian, nothing is padded, and a text field is a
fixed-width byte array: the text, then zero bytes up to the width (a text that fills its field
has no terminating zero).
"""

import collections
import struct

VERSION = 1
DEFAULT_PORT = 17979

CMD_DEVLIST_REQUEST = 0x8005
CMD_DEVLIST_REPLY = 0x0005
CMD_IMPORT_REQUEST = 0x8003
CMD_IMPORT_REPLY = 0x0003
CMD_RELEASE_REQUEST = 0x8006
CMD_RELEASE_REPLY = 0x0006

HEADER = struct.Struct(">HHI")          # version, command code, status
COUNT = struct.Struct(">I")             # NumDevices after the device-list reply header
REQUEST_SIZE = HEADER.size
DEVLIST_REQUEST = HEADER.pack(VERSION, CMD_DEVLIST_REQUEST, 0)
BUSID_SIZE = 32                         # the bus id field after an import or release request header
DETACH_CODE = struct.Struct(">i")       # after the release reply header

# Import reply statuses with a name of their own.
STATUS_OK = 0
STATUS_BUSY = 2
STATUS_NODEV = 4
WRONG_VERSION = 0x0111                  # the header version the wrong-version import mode sends

SPEED_NAMES = {0: "unknown", 1: "low", 2: "full", 3: "high", 4: "wireless", 5: "super"}

# kind -> (struct format, smallest value, largest value); texts have no format.
NUMBER_KINDS = {
    "u8": (">B", 0, 0xFF),
    "u16": (">H", 0, 0xFFFF),
    "u32": (">I", 0, 0xFFFFFFFF),
    "s32": (">i", -0x80000000, 0x7FFFFFFF),
}

Field = collections.namedtuple("Field", "key kind offset size")

DEVICE_FIELDS = (
    Field("path", "text", 0, 256),
    Field("busId", "text", 256, 32),
    Field("busnum", "u32", 288, 4),
    Field("devnum", "u32", 292, 4),
    Field("speed", "u32", 296, 4),
    Field("idVendor", "u16", 300, 2),
    Field("idProduct", "u16", 302, 2),
    Field("bcdDevice", "u16", 304, 2),
    Field("bDeviceClass", "u8", 306, 1),
    Field("bDeviceSubclass", "u8", 307, 1),
    Field("bDeviceProtocol", "u8", 308, 1),
    Field("bConfigurationValue", "u8", 309, 1),
    Field("bNumConfigurations", "u8", 310, 1),
    Field("bNumInterfaces", "u8", 311, 1),
    Field("status", "s32", 312, 4),
    Field("serial", "text", 316, 256),
    Field("product", "text", 572, 256),
    Field("clientHost", "text", 828, 64),
)
DEVICE_RECORD_SIZE = 892

INTERFACE_FIELDS = (
    Field("bInterfaceClass", "u8", 0, 1),
    Field("bInterfaceSubclass", "u8", 1, 1),
    Field("bInterfaceProtocol", "u8", 2, 1),
    Field("padding", "u8", 3, 1),
)
INTERFACE_RECORD_SIZE = 4


def _check_layout(fields, size):
    """The fields must tile the record exactly, in order, each as wide as its kind."""
    at = 0
    for field in fields:
        if field.offset != at:
            raise AssertionError("%s starts at %d, expected %d" % (field.key, field.offset, at))
        if field.kind != "text" and struct.calcsize(NUMBER_KINDS[field.kind][0]) != field.size:
            raise AssertionError("%s is %d bytes wide, its kind is not" % (field.key, field.size))
        at += field.size
    if at != size:
        raise AssertionError("fields cover %d bytes of %d" % (at, size))


_check_layout(DEVICE_FIELDS, DEVICE_RECORD_SIZE)
_check_layout(INTERFACE_FIELDS, INTERFACE_RECORD_SIZE)


def encode_record(fields, size, values):
    """One record from a dict that has a value for every field: bytes for texts, ints otherwise."""
    buf = bytearray(size)
    for field in fields:
        value = values[field.key]
        if field.kind == "text":
            if len(value) > field.size:
                raise ValueError("%s: %d bytes do not fit in %d" % (field.key, len(value), field.size))
            buf[field.offset:field.offset + len(value)] = value
        else:
            fmt, low, high = NUMBER_KINDS[field.kind]
            if not low <= value <= high:
                raise ValueError("%s: %d is out of range %d..%d" % (field.key, value, low, high))
            struct.pack_into(fmt, buf, field.offset, value)
    return bytes(buf)


def encode_interface(interface):
    return encode_record(INTERFACE_FIELDS, INTERFACE_RECORD_SIZE, interface)


def encode_device(device):
    """The device record followed directly by its interface records."""
    parts = [encode_record(DEVICE_FIELDS, DEVICE_RECORD_SIZE, device)]
    parts.extend(encode_interface(interface) for interface in device["interfaces"])
    return b"".join(parts)


def encode_devlist_reply(devices, claimed_count=None):
    """Header, NumDevices (the real count unless claimed_count is given), then every device."""
    count = len(devices) if claimed_count is None else claimed_count
    parts = [HEADER.pack(VERSION, CMD_DEVLIST_REPLY, 0), COUNT.pack(count)]
    parts.extend(encode_device(device) for device in devices)
    return b"".join(parts)


def decode_header(data):
    """(version, command code, status) of an 8-byte header."""
    return HEADER.unpack(data[:HEADER.size])


def encode_import_reply(status, record=b"", version=VERSION):
    """The import reply header, then the device record (without interface records) if given."""
    return HEADER.pack(version, CMD_IMPORT_REPLY, status) + record


def encode_release_reply(status, code=None):
    """The release reply header, then the signed detach code unless code is None."""
    tail = b"" if code is None else DETACH_CODE.pack(code)
    return HEADER.pack(VERSION, CMD_RELEASE_REPLY, status) + tail


def busid_key(field):
    """What identifies a bus id: the bytes of its field before the first zero byte (the box
    compares bus ids as texts, so whatever follows that zero byte does not count)."""
    return field.split(b"\0", 1)[0]


def busid_text(field):
    """The text of a bus id field: the bytes before the first zero byte, as UTF-8 (undecodable
    bytes as backslash escapes)."""
    return field.split(b"\0", 1)[0].decode("utf-8", "backslashreplace")


# --- transfers on an imported device's connection --------------------------------------------------
#
# Every command and reply starts with a 48-byte header whose integers are big-endian. The sequence
# number is kept as the four bytes that arrived (the client decides their order) and sent back as
# they came. The 8-byte setup packet of a control transfer is little-endian inside, as on USB.

USBIP_CMD_SUBMIT = 1
USBIP_CMD_UNLINK = 2
USBIP_RET_SUBMIT = 3
USBIP_RET_UNLINK = 4
USBIP_HEADER_SIZE = 48
USBIP_DIR_OUT = 0
USBIP_DIR_IN = 1

# command, seqnum (raw), devid, direction, endpoint, transfer_flags, transfer_buffer_length,
# start_frame, number_of_packets, interval, setup (raw)
CMD_SUBMIT = struct.Struct(">I4sIIIIIIII8s")
# command, seqnum (raw), devid, direction, endpoint, unlink seqnum (raw), 24 unused bytes
CMD_UNLINK = struct.Struct(">I4sIII4s24x")
# command, seqnum (raw), devid, direction, endpoint, status, actual_length, start_frame,
# number_of_packets, error_count, 8 zero bytes
RET_SUBMIT = struct.Struct(">I4sIIIiIIII8x")
# command, seqnum (raw), devid, direction, endpoint, status, 24 zero bytes
RET_UNLINK = struct.Struct(">I4sIIIi24x")
SETUP = struct.Struct("<BBHHH")         # bmRequestType, bRequest, wValue, wIndex, wLength

SubmitCommand = collections.namedtuple(
    "SubmitCommand", "command seqnum devid direction endpoint transfer_flags "
                     "transfer_buffer_length start_frame number_of_packets interval setup")
UnlinkCommand = collections.namedtuple("UnlinkCommand", "command seqnum devid direction endpoint "
                                                        "unlink_seqnum")
Setup = collections.namedtuple("Setup", "bmRequestType bRequest wValue wIndex wLength")

for _layout in (CMD_SUBMIT, CMD_UNLINK, RET_SUBMIT, RET_UNLINK):
    if _layout.size != USBIP_HEADER_SIZE:
        raise AssertionError("a transfer header layout is %d bytes, not 48" % _layout.size)


def usbip_command_code(header):
    """The command code at the start of a 48-byte transfer header."""
    return struct.unpack_from(">I", header)[0]


def decode_submit(header):
    return SubmitCommand(*CMD_SUBMIT.unpack(header))


def decode_unlink(header):
    return UnlinkCommand(*CMD_UNLINK.unpack(header))


def decode_setup(setup):
    return Setup(*SETUP.unpack(setup))


def encode_ret_submit(command, status, actual_length, data=b""):
    """The reply to a submit command: its sequence number bytes, device id, direction, endpoint and
    number_of_packets echoed, the status, actual_length, start_frame and error_count 0, then data
    (IN data only)."""
    return RET_SUBMIT.pack(USBIP_RET_SUBMIT, command.seqnum, command.devid, command.direction,
                           command.endpoint, status, actual_length, 0, command.number_of_packets,
                           0) + data


def encode_ret_unlink(command, status=0):
    return RET_UNLINK.pack(USBIP_RET_UNLINK, command.seqnum, command.devid, command.direction,
                           command.endpoint, status)
