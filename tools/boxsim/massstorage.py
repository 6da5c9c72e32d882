"""A USB disk: the Bulk-Only mass-storage transport (CBW, data, CSW) over one bulk IN and one bulk
OUT endpoint, and the SCSI block commands a host's disk driver sends, on one logical unit backed
by an image file of 512-byte blocks.

The host's side of each exchange: a 31-byte CBW on the OUT endpoint; the data stage, if the CBW
asks for one, in the direction it names, in one or more transfers; the 13-byte CSW on the IN
endpoint. An IN transfer that comes while the disk has nothing to send (before a CBW, or before
the OUT data of a write has all arrived) stays pending, as a real device's NAKs would keep it.

Lengths from the wire are claims: a CBW is exactly 31 bytes; a data stage of more than
MAX_DATA_TRANSFER bytes is refused with a phase error (the data stage stalls); data is read from
and written to the image a transfer at a time, never gathered in memory beforehand.
"""

import os
import struct

BLOCK_SIZE = 512
MAX_DATA_TRANSFER = 32 << 20    # above a READ(10)'s largest (65535 blocks); larger is refused

CBW = struct.Struct("<IIIBBB16s")   # signature, tag, data transfer length, flags, LUN, CB length, CB
CSW = struct.Struct("<IIIB")        # signature, tag, residue, status
CBW_SIGNATURE = 0x43425355
CSW_SIGNATURE = 0x53425355
CBW_FLAG_IN = 0x80

CSW_GOOD, CSW_FAILED, CSW_PHASE_ERROR = 0, 1, 2

# Class requests on the interface.
REQUEST_GET_MAX_LUN = (0xA1, 0xFE)
REQUEST_RESET = (0x21, 0xFF)

# Sense key, additional sense code, qualifier.
NO_SENSE = (0x00, 0x00, 0x00)
INVALID_OPCODE = (0x05, 0x20, 0x00)
LBA_OUT_OF_RANGE = (0x05, 0x21, 0x00)
INVALID_FIELD_IN_CDB = (0x05, 0x24, 0x00)
LUN_NOT_SUPPORTED = (0x05, 0x25, 0x00)
SAVING_NOT_SUPPORTED = (0x05, 0x39, 0x00)

# States of the transport.
IDLE, DATA_IN, DATA_OUT, STATUS = "idle", "data-in", "data-out", "status"

VENDOR = b"boxsim  "
VPD_SUPPORTED, VPD_SERIAL = 0x00, 0x80
MODE_PAGE_CACHING, MODE_PAGE_ALL = 0x08, 0x3F
CACHING_WRITE_BACK = 0x04       # WCE: the image is written through the page cache; SYNCHRONIZE
                                # CACHE makes it durable, so a host must be told to send it


class Result:
    """What a SCSI command wants: a status, its sense, and the data it would move (the host's CBW
    decides how much of it does move)."""

    def __init__(self, sense=NO_SENSE, data_in=b"", read_at=None, write_at=None, length=0):
        self.sense = sense
        self.data_in = data_in          # small IN data, whole
        self.read_at = read_at          # image offset of a READ's data
        self.write_at = write_at        # image offset of a WRITE's data
        self.length = len(data_in) if read_at is None and write_at is None else length

    @property
    def good(self):
        return self.sense == NO_SENSE

    @property
    def direction_in(self):
        return self.write_at is None


def _check(sense):
    return Result(sense=sense)


class BulkOnlyDisk:
    """One logical unit behind the Bulk-Only transport. The caller routes the disk's bulk
    transfers and class requests here and asks which endpoints must halt (take_halts)."""

    def __init__(self, image_path, product, serial, revision):
        self._fd = os.open(image_path, os.O_RDWR | os.O_CLOEXEC)
        self.blocks = os.fstat(self._fd).st_size // BLOCK_SIZE
        self._product = product
        self._serial = serial
        self._revision = revision
        self._sense = NO_SENSE
        self._halts = set()             # True: IN, False: OUT; endpoints to halt now
        self.wedged = False             # after an invalid CBW, until a reset
        self._idle()

    def close(self):
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def _idle(self):
        self.state = IDLE
        self._tag = 0
        self._expected = 0              # the CBW's data transfer length
        self._moved = 0                 # bytes of the data stage moved so far
        self._result = None
        self._csw_status = CSW_GOOD
        self._host_in = True

    def take_halts(self):
        """The endpoints (True: IN, False: OUT) the transport has just stalled."""
        halts, self._halts = self._halts, set()
        return halts

    # --- class requests ----------------------------------------------------------------------

    def class_request(self, key):
        """(handled, IN data) for a class request on the disk's interface."""
        if key == REQUEST_GET_MAX_LUN:
            return True, b"\0"
        if key == REQUEST_RESET:
            # Halts stay until the host clears them; the transport waits for a CBW again.
            self.wedged = False
            self._idle()
            return True, b""
        return False, b""

    # --- the OUT endpoint --------------------------------------------------------------------

    def bulk_out(self, data):
        """An OUT transfer: True when taken, False when it stalls."""
        if self.wedged:
            return False
        if self.state == IDLE:
            self._command_block(data)
            return True
        if self.state == DATA_OUT:
            self._data_out(data)
            return True
        # A host that sends while a CSW is owed has lost the exchange: stall until it resets.
        self._halts.add(False)
        return False

    def _command_block(self, data):
        if len(data) != CBW.size or struct.unpack_from("<I", data)[0] != CBW_SIGNATURE:
            # Not a valid CBW: both endpoints stall until the host's reset recovery.
            self.wedged = True
            self._halts.update((True, False))
            return
        _, tag, length, flags, lun, cb_length, cb = CBW.unpack(data)
        self._tag, self._expected, self._moved = tag, length, 0
        host_in = self._host_in = bool(flags & CBW_FLAG_IN)
        if not 1 <= cb_length <= 16 or flags & 0x7F or lun & 0xF0:
            self._phase_error(host_in)
            return
        if length > MAX_DATA_TRANSFER:
            self._phase_error(host_in)
            return
        result = _check(LUN_NOT_SUPPORTED) if lun else self._execute(cb)
        self._sense = result.sense
        self._result = result
        self._csw_status = CSW_GOOD if result.good else CSW_FAILED
        self._start_data_stage(host_in, result)

    def _start_data_stage(self, host_in, result):
        """Matches what the command would move with what the host asked for (the thirteen cases
        of the transport: a mismatch of direction or a device that wants more than the host
        allows is a phase error)."""
        length = self._expected
        if length == 0:
            if result.length:
                self._csw_status = CSW_PHASE_ERROR
            self.state = STATUS
            return
        if result.length and host_in != result.direction_in:
            self._phase_error(host_in)
            return
        if result.length > length:
            self._csw_status = CSW_PHASE_ERROR
        self.state = DATA_IN if host_in else DATA_OUT

    def _phase_error(self, host_in):
        """The data stage (if any) stalls; the CSW says phase error, and nothing was moved."""
        self._result = Result()
        self._csw_status = CSW_PHASE_ERROR
        if self._expected:
            self._halts.add(host_in)
        self.state = STATUS

    def _data_out(self, data):
        left = self._expected - self._moved
        take = data[:left]
        result = self._result
        if result.write_at is not None and result.good:
            wanted = max(0, min(len(take), result.length - self._moved))
            if wanted:
                os.pwrite(self._fd, take[:wanted], result.write_at + self._moved)
        self._moved += len(take)
        if len(data) > left:
            self._csw_status = CSW_PHASE_ERROR
        if self._moved >= self._expected:
            self.state = STATUS

    # --- the IN endpoint ---------------------------------------------------------------------

    def in_ready(self):
        """Whether an IN transfer gets an answer now (else it stays pending)."""
        return self.state in (DATA_IN, STATUS) and not self.wedged

    def bulk_in(self, length):
        """(status, data) of an IN transfer of length bytes; call only when in_ready()."""
        if self.state == DATA_IN:
            return 0, self._data_in(length)
        csw = CSW.pack(CSW_SIGNATURE, self._tag, self._residue(), self._csw_status)
        self._idle()
        if length < len(csw):
            return -75, csw[:length]        # -EOVERFLOW: the device sent more than asked for
        return 0, csw

    def _residue(self):
        """What the data stage did not move: of an IN stage, what was not sent; of an OUT one,
        what the command did not use (the data of a failed command is taken and dropped)."""
        result = self._result
        if result is None or self._host_in:
            return self._expected - self._moved
        used = result.length if result.write_at is not None and result.good else 0
        return self._expected - min(self._moved, used)

    def _data_in(self, length):
        result = self._result
        available = min(result.length, self._expected) - self._moved
        count = max(0, min(length, available))
        if result.read_at is not None:
            data = os.pread(self._fd, count, result.read_at + self._moved)
        else:
            data = result.data_in[self._moved:self._moved + count]
        self._moved += len(data)
        # A short transfer (a zero-length one too) ends the data stage, and so does the last
        # byte the host asked for.
        if len(data) < length or self._moved >= self._expected:
            self.state = STATUS
        return data

    # --- SCSI --------------------------------------------------------------------------------

    def _execute(self, cb):
        handler = _COMMANDS.get(cb[0])
        if handler is None:
            return _check(INVALID_OPCODE)
        return handler(self, cb)

    def _test_unit_ready(self, cb):
        return Result()

    def _request_sense(self, cb):
        key, asc, ascq = self._sense
        # Fixed format, current error; the sense goes with this answer.
        data = bytes([0x70, 0, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc, ascq, 0, 0, 0, 0])
        return Result(data_in=data[:cb[4]])

    def _inquiry(self, cb):
        allocation = struct.unpack_from(">H", cb, 3)[0]
        if cb[1] & 0x01:
            data = self._vital_product_data(cb[2])
            if data is None:
                return _check(INVALID_FIELD_IN_CDB)
        elif cb[2]:
            return _check(INVALID_FIELD_IN_CDB)
        else:
            # Direct-access, removable, SPC-2, response format 2, 31 more bytes.
            data = (bytes([0x00, 0x80, 0x04, 0x02, 31, 0, 0, 0]) + VENDOR
                    + _ascii(self._product, 16) + _ascii(self._revision, 4))
        return Result(data_in=data[:allocation])

    def _vital_product_data(self, page):
        if page == VPD_SUPPORTED:
            pages = bytes([VPD_SUPPORTED, VPD_SERIAL])
        elif page == VPD_SERIAL:
            pages = _ascii(self._serial, min(len(self._serial), 252)) if self._serial else b" "
        else:
            return None
        return bytes([0x00, page, 0, len(pages)]) + pages

    def _mode_pages(self, cb):
        """The pages a MODE SENSE asks for, or a check condition's sense."""
        control, page = cb[2] >> 6, cb[2] & 0x3F
        if control == 3:
            return SAVING_NOT_SUPPORTED
        if page not in (MODE_PAGE_CACHING, MODE_PAGE_ALL):
            return INVALID_FIELD_IN_CDB
        # Changeable values (control 1): nothing can be changed.
        flags = 0 if control == 1 else CACHING_WRITE_BACK
        return bytes([MODE_PAGE_CACHING, 0x12, flags]) + bytes(17)

    def _mode_sense6(self, cb):
        pages = self._mode_pages(cb)
        if isinstance(pages, tuple):
            return _check(pages)
        # Mode data length, medium type, device-specific (write protect off), no block descriptor.
        data = bytes([3 + len(pages), 0, 0, 0]) + pages
        return Result(data_in=data[:cb[4]])

    def _mode_sense10(self, cb):
        pages = self._mode_pages(cb)
        if isinstance(pages, tuple):
            return _check(pages)
        data = struct.pack(">HBBBBH", 6 + len(pages), 0, 0, 0, 0, 0) + pages
        return Result(data_in=data[:struct.unpack_from(">H", cb, 7)[0]])

    def _read_capacity10(self, cb):
        last = min(self.blocks - 1, 0xFFFFFFFF)
        return Result(data_in=struct.pack(">II", last, BLOCK_SIZE))

    def _read_format_capacities(self, cb):
        # One current descriptor: formatted media of this many blocks.
        data = (bytes([0, 0, 0, 8]) + struct.pack(">I", min(self.blocks, 0xFFFFFFFF))
                + bytes([0x02]) + BLOCK_SIZE.to_bytes(3, "big"))
        return Result(data_in=data[:struct.unpack_from(">H", cb, 7)[0]])

    def _block_range(self, cb):
        lba, count = struct.unpack_from(">I", cb, 2)[0], struct.unpack_from(">H", cb, 7)[0]
        if lba + count > self.blocks:
            return None
        return lba * BLOCK_SIZE, count * BLOCK_SIZE

    def _read10(self, cb):
        span = self._block_range(cb)
        if span is None:
            return _check(LBA_OUT_OF_RANGE)
        return Result(read_at=span[0], length=span[1])

    def _write10(self, cb):
        span = self._block_range(cb)
        if span is None:
            return _check(LBA_OUT_OF_RANGE)
        return Result(write_at=span[0], length=span[1])

    def _synchronize_cache(self, cb):
        os.fsync(self._fd)
        return Result()


def _ascii(text, width):
    """text (bytes) as printable ASCII, cut or padded with spaces to width."""
    printable = bytes(c if 0x20 <= c < 0x7F else 0x3F for c in text[:width])
    return printable.ljust(width, b" ")


_COMMANDS = {
    0x00: BulkOnlyDisk._test_unit_ready,
    0x03: BulkOnlyDisk._request_sense,
    0x12: BulkOnlyDisk._inquiry,
    0x1A: BulkOnlyDisk._mode_sense6,
    0x1B: BulkOnlyDisk._test_unit_ready,            # START STOP UNIT: always started
    0x1E: BulkOnlyDisk._test_unit_ready,            # PREVENT ALLOW MEDIUM REMOVAL: nothing to lock
    0x23: BulkOnlyDisk._read_format_capacities,
    0x25: BulkOnlyDisk._read_capacity10,
    0x28: BulkOnlyDisk._read10,
    0x2A: BulkOnlyDisk._write10,
    0x35: BulkOnlyDisk._synchronize_cache,
    0x5A: BulkOnlyDisk._mode_sense10,
}
