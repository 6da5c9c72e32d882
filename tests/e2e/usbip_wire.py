"""USB/IP messages as the tests put them on the wire: the control port's requests and replies with a
box's 892-byte device record, and RET_SUBMIT headers. Packed here with the standard library, apart
from the service's codec and from the box simulator's tables, so that a mistake cannot hide in
both. Every integer is big-endian."""

import struct

VERSION = 0x0001             # what the service sends and a box answers with
OP_REQ_DEVLIST = 0x8005
OP_REP_DEVLIST = 0x0005
OP_REQ_IMPORT = 0x8003
OP_REP_IMPORT = 0x0003
RET_SUBMIT = 3
HEADER_SIZE = 48             # a CMD_SUBMIT or RET_SUBMIT header
RECORD_SIZE = 892
BUSID_SIZE = 32


def padded(text, size):
    """text (a str, as UTF-8, or bytes) filled up with NUL bytes to size."""
    data = text.encode("utf-8") if isinstance(text, str) else text
    assert len(data) <= size, (data, size)
    return data.ljust(size, b"\0")


def import_request(busid):
    """OP_REQ_IMPORT for busid (a str, or the 32 bytes to send)."""
    field = busid if isinstance(busid, bytes) else padded(busid, BUSID_SIZE)
    return struct.pack(">HHI", VERSION, OP_REQ_IMPORT, 0) + field


def device_record(busid="1-1", vendor=0x0781, product=0x5567, interfaces=1):
    """One device record: path, bus id, bus and device numbers, speed, ids, class fields,
    configuration value and count, interface count, status, serial, product name, client host."""
    record = (padded("/sys/devices/hostile/" + busid, 256) + padded(busid, BUSID_SIZE)
              + struct.pack(">IIIHHHBBBBBB", 1, 2, 3, vendor, product, 0x0100, 0, 0, 0, 1, 1, interfaces & 0xFF)
              + struct.pack(">i", 1) + padded("HOSTILE-" + busid, 256) + padded("Hostile Drive", 256) + bytes(64))
    assert len(record) == RECORD_SIZE
    return record


def interface_records(count):
    """count 4-byte interface records of a mass-storage interface."""
    return b"\x08\x06\x50\x00" * count


def devlist_header(count, status=0, version=VERSION):
    """OP_REP_DEVLIST's header with its device count."""
    return struct.pack(">HHII", version, OP_REP_DEVLIST, status, count)


def devlist_reply(busids=("1-1",)):
    return devlist_header(len(busids)) + b"".join(device_record(b) + interface_records(1) for b in busids)


def import_reply(busid="1-1"):
    return struct.pack(">HHI", VERSION, OP_REP_IMPORT, 0) + device_record(busid)


def ret_submit_header(seqnum=b"\0\0\0\0", status=0, actual_length=0):
    """A RET_SUBMIT header (48 bytes) for the submit whose seqnum bytes are given, claiming
    actual_length bytes of data."""
    return (struct.pack(">I4sIIIiIiii", RET_SUBMIT, seqnum, 0, 0, 0, status, actual_length, 0, 0, 0)
            + bytes(8))


def ret_submit(seqnum, data, status=0):
    """A RET_SUBMIT as a box sends it back: the header, then the data."""
    return ret_submit_header(seqnum, status, len(data)) + data
