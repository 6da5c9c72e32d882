"""End-to-end tests of the box simulator's USB disk and of what a real host's USB core sends its
devices: SCSI commands in Bulk-Only CBW/CSW exchanges over USB/IP, the transport's errors and
class requests, the standard requests and conformant descriptors of each speed, submits that
wait and their unlinks, and a control request the device never answers. The layouts are written
out here, apart from the simulator's own tables.

Meant to run inside a network namespace with only loopback (scripts/run-tests, scripts/netns-run).
"""

import json
import os
import struct
import sys
import unittest

import harness
from test_boxsim import QUIET, device_entry, interface_entry
from test_boxsim_import import STALL, UNLINK, ImportTestCase, get_descriptor, setup, submit

sys.path.insert(0, os.path.join(harness.REPO, "tools", "boxsim"))
import diskimage  # noqa: E402

CBW = struct.Struct("<4sIIBBB16s")  # signature, tag, data transfer length, flags, LUN, CB length, CB
CSW = struct.Struct("<4sIIB")       # signature, tag, residue, status
BLOCK = 512
IMAGE_BLOCKS = 2048                 # 1 MiB
DATA_LIMIT = 32 << 20               # the largest data stage the simulator takes (its README)
UNLINKED = -104
DEVID = 0x00010002

GOOD, FAILED, PHASE_ERROR = 0, 1, 2
NO_SENSE = (0, 0, 0)


def image_bytes():
    """Every block carries its own number, so that a read of the wrong block shows."""
    return b"".join(struct.pack(">I", block) * (BLOCK // 4) for block in range(IMAGE_BLOCKS))


def cdb(*values, length=None):
    data = bytes(values)
    return data + bytes((length or (6 if data[0] < 0x20 else 10)) - len(data))


def rw10(opcode, lba, blocks):
    return struct.pack(">BBIBHB", opcode, 0, lba, 0, blocks, 0)


def disk_entry(busid, image, speed=3, **overrides):
    entry = device_entry(busId=busid, speed=speed, product="Sim Disk", serial="DISK0001",
                         interfaces=[interface_entry(8, 6, 0x50, 0)], disk={"image": image})
    entry.update(overrides)
    return entry


class DiskClient:
    """Transfers to one imported device: control requests, bulk transfers, SCSI commands."""

    def __init__(self, client, endpoint=1):
        self.client = client
        self.endpoint = endpoint
        self.seq = 0
        self.tag = 0x1000

    def seqnum(self):
        self.seq += 1
        return struct.pack(">I", self.seq)

    def control(self, setup_bytes, length=0, data=b""):
        direction = 1 if setup_bytes[0] & 0x80 else 0
        return self.client.transfer(self.seqnum(), setup_bytes=setup_bytes, length=length or len(data),
                                    direction=direction, data=data)

    def bulk_out(self, data):
        return self.client.transfer(self.seqnum(), endpoint=self.endpoint, direction=0,
                                    length=len(data), data=data)

    def bulk_in(self, length):
        return self.client.transfer(self.seqnum(), endpoint=self.endpoint, direction=1, length=length)

    def cbw(self, command, length, direction_in=True, lun=0, signature=b"USBC"):
        self.tag += 1
        return CBW.pack(signature, self.tag, length, 0x80 if direction_in else 0, lun, len(command),
                        command.ljust(16, b"\0"))

    def csw(self):
        """(signature, tag, residue, status) of the CSW, checking the tag."""
        status, actual, data = self.bulk_in(13)
        assert (status, actual) == (0, 13), (status, actual, data.hex())
        fields = CSW.unpack(data)
        assert (fields[0], fields[1]) == (b"USBS", self.tag), fields
        return fields

    def command(self, command, length=0, direction_in=True, out=b""):
        """One whole exchange: (data stage status, IN data, residue, CSW status)."""
        self.bulk_out(self.cbw(command, length, direction_in))
        stage, data = 0, b""
        if length and direction_in:
            stage, _, data = self.bulk_in(length)
        elif length:
            stage = self.bulk_out(out)[0]
        if stage == STALL:
            self.clear_halt(0x81 if direction_in else 0x01)
        _, _, residue, status = self.csw()
        return stage, data, residue, status

    def sense(self):
        _, data, _, status = self.command(cdb(0x03, 0, 0, 0, 18), 18)
        assert status == GOOD, status
        return data[2] & 0x0F, data[12], data[13]

    def clear_halt(self, address):
        return self.control(setup(0x02, 1, 0, address))

    def reset_recovery(self):
        assert self.control(setup(0x21, 0xFF, 0, 0))[0] == 0
        for address in (0x81, 0x01):
            assert self.clear_halt(address)[0] == 0


class DiskTestCase(ImportTestCase):
    def disk_simulator(self, *entries, image=None):
        """A simulator with a disk 5-1 on a fresh image (plus entries); returns (sim, image path)."""
        path = os.path.join(self.workdir, "disk.img")
        with open(path, "wb") as f:
            f.write(image if image is not None else image_bytes())
        sim = self.simulator(devices={"devices": [disk_entry("5-1", path)] + list(entries)})
        return sim, path

    def disk(self, sim, busid="5-1"):
        client, _ = self.do_import(sim, busid)
        return DiskClient(client)


# --- SCSI ------------------------------------------------------------------------------------------

def inquiry_data(data):
    return (data[:5] == bytes([0, 0x80, 4, 2, 31]) and data[8:16] == b"boxsim  "
            and data[16:32] == b"Sim Disk".ljust(16) and data[32:36] == b"0100")


class ScsiTests(DiskTestCase):
    # (name, CDB, host's length, direction IN, OUT data, want: data stage status, data (bytes, a
    # check, or None for none), residue, CSW status, sense after)
    CASES = [
        ("inquiry", cdb(0x12, 0, 0, 0, 36), 36, True, b"", 0, inquiry_data, 0, GOOD, NO_SENSE),
        ("inquiry, host allows more", cdb(0x12, 0, 0, 0, 96), 96, True, b"", 0,
         lambda d: len(d) == 36 and inquiry_data(d), 60, GOOD, NO_SENSE),
        ("inquiry cut to its allocation", cdb(0x12, 0, 0, 0, 5), 5, True, b"", 0,
         bytes([0, 0x80, 4, 2, 31]), 0, GOOD, NO_SENSE),
        ("supported vital product pages", cdb(0x12, 1, 0, 0, 255), 255, True, b"", 0,
         bytes([0, 0, 0, 2, 0, 0x80]), 249, GOOD, NO_SENSE),
        ("unit serial number page", cdb(0x12, 1, 0x80, 0, 255), 255, True, b"", 0,
         bytes([0, 0x80, 0, 8]) + b"DISK0001", 243, GOOD, NO_SENSE),
        ("identification page refused", cdb(0x12, 1, 0x83, 0, 255), 255, True, b"", 0, b"", 255,
         FAILED, (5, 0x24, 0)),
        ("page code without EVPD", cdb(0x12, 0, 0x80, 0, 36), 36, True, b"", 0, b"", 36, FAILED,
         (5, 0x24, 0)),
        ("test unit ready", cdb(0x00), 0, True, b"", 0, None, 0, GOOD, NO_SENSE),
        ("read capacity", cdb(0x25), 8, True, b"", 0,
         struct.pack(">II", IMAGE_BLOCKS - 1, BLOCK), 0, GOOD, NO_SENSE),
        ("read format capacities", cdb(0x23, 0, 0, 0, 0, 0, 0, 0, 252), 252, True, b"", 0,
         bytes([0, 0, 0, 8]) + struct.pack(">I", IMAGE_BLOCKS) + bytes([2, 0, 2, 0]), 240, GOOD,
         NO_SENSE),
        ("mode sense(6), all pages", cdb(0x1A, 0, 0x3F, 0, 192), 192, True, b"", 0,
         lambda d: d[0] == len(d) - 1 and d[2] & 0x80 == 0 and d[4:6] == b"\x08\x12"
         and d[6] & 0x04 != 0, 168, GOOD, NO_SENSE),
        ("mode sense(10), caching page", cdb(0x5A, 0, 0x08, 0, 0, 0, 0, 0, 255), 255, True, b"", 0,
         lambda d: struct.unpack(">H", d[:2])[0] == len(d) - 2 and d[3] & 0x80 == 0
         and d[8:10] == b"\x08\x12", 227, GOOD, NO_SENSE),
        ("mode sense of a page it has not", cdb(0x1A, 0, 0x1C, 0, 192), 192, True, b"", 0, b"",
         192, FAILED, (5, 0x24, 0)),
        ("prevent medium removal", cdb(0x1E, 0, 0, 0, 1), 0, True, b"", 0, None, 0, GOOD, NO_SENSE),
        ("start unit", cdb(0x1B, 0, 0, 0, 1), 0, True, b"", 0, None, 0, GOOD, NO_SENSE),
        ("synchronize cache", cdb(0x35), 0, True, b"", 0, None, 0, GOOD, NO_SENSE),
        ("read two blocks", rw10(0x28, 7, 2), 2 * BLOCK, True, b"", 0,
         image_bytes()[7 * BLOCK:9 * BLOCK], 0, GOOD, NO_SENSE),
        ("read the last block", rw10(0x28, IMAGE_BLOCKS - 1, 1), BLOCK, True, b"", 0,
         image_bytes()[-BLOCK:], 0, GOOD, NO_SENSE),
        ("read past the end", rw10(0x28, IMAGE_BLOCKS - 1, 2), 2 * BLOCK, True, b"", 0, b"",
         2 * BLOCK, FAILED, (5, 0x21, 0)),
        ("write past the end", rw10(0x2A, IMAGE_BLOCKS, 1), BLOCK, False, b"w" * BLOCK, 0, None,
         BLOCK, FAILED, (5, 0x21, 0)),
        ("unknown operation code", cdb(0x88, length=16), 0, True, b"", 0, None, 0, FAILED,
         (5, 0x20, 0)),
        ("unknown operation code with a data stage", cdb(0xA0, length=12), 64, True, b"", 0, b"",
         64, FAILED, (5, 0x20, 0)),
        ("device wants more than the host allows", cdb(0x12, 0, 0, 0, 36), 8, True, b"", 0,
         lambda d: d == bytes([0, 0x80, 4, 2, 31, 0, 0, 0]), 0, PHASE_ERROR, NO_SENSE),
        ("data the host expects but the device does not have", cdb(0x00), 16, True, b"", 0, b"",
         16, GOOD, NO_SENSE),
        ("host sends, device would send", cdb(0x25), 8, False, b"\0" * 8, STALL, None, 8,
         PHASE_ERROR, NO_SENSE),
        ("no data stage for a command with data", cdb(0x25), 0, True, b"", 0, None, 0,
         PHASE_ERROR, NO_SENSE),
    ]

    def test_commands(self):
        sim, path = self.disk_simulator()
        disk = self.disk(sim)
        for name, command, length, direction_in, out, stage, want, residue, status, sense in self.CASES:
            with self.subTest(name):
                got_stage, data, got_residue, got_status = disk.command(command, length,
                                                                        direction_in, out)
                self.assertEqual((got_stage, got_residue, got_status), (stage, residue, status))
                if callable(want):
                    self.assertTrue(want(data), data.hex())
                elif want is not None:
                    self.assertEqual(data, want)
                self.assertEqual(disk.sense(), sense)
                if status == PHASE_ERROR:
                    disk.reset_recovery()
        with open(path, "rb") as f:
            self.assertEqual(f.read(), image_bytes(), "a failed write changed the image")

    def test_other_logical_unit(self):
        sim, _ = self.disk_simulator()
        disk = self.disk(sim)
        disk.bulk_out(CBW.pack(b"USBC", 9, 36, 0x80, 1, 6, cdb(0x12, 0, 0, 0, 36).ljust(16, b"\0")))
        disk.tag = 9
        self.assertEqual(disk.bulk_in(36), (0, 0, b""))
        self.assertEqual(disk.csw()[2:], (36, FAILED))
        self.assertEqual(disk.sense(), (5, 0x25, 0))

    def test_write_then_read_back(self):
        # Three blocks written in two OUT transfers, read back in IN transfers sent all at once
        # (as a host that queues several URBs does), then found in the image file.
        sim, path = self.disk_simulator()
        disk = self.disk(sim)
        payload = bytes((i * 31 + 7) & 0xFF for i in range(3 * BLOCK))
        disk.bulk_out(disk.cbw(rw10(0x2A, 5, 3), len(payload), direction_in=False))
        self.assertEqual(disk.bulk_out(payload[:1000])[:2], (0, 1000))
        self.assertEqual(disk.bulk_out(payload[1000:])[:2], (0, len(payload) - 1000))
        self.assertEqual(disk.csw()[2:], (0, GOOD))
        self.assertEqual(disk.command(cdb(0x35))[2:], (0, GOOD))

        disk.bulk_out(disk.cbw(rw10(0x28, 5, 3), len(payload)))
        seqnums = [disk.seqnum() for _ in range(3)]
        disk.client.send(b"".join(submit(s, endpoint=1, direction=1, length=BLOCK) for s in seqnums))
        got = {}
        for _ in seqnums:
            fields, data = disk.client.read_reply()
            self.assertEqual(fields[5], 0)
            got[fields[1]] = data
        self.assertEqual(b"".join(got[s] for s in seqnums), payload)
        self.assertEqual(disk.csw()[2:], (0, GOOD))
        with open(path, "rb") as f:
            image = f.read()
        want = bytearray(image_bytes())
        want[5 * BLOCK:8 * BLOCK] = payload
        self.assertEqual(image, bytes(want))

    def test_fat_image_from_the_helper(self):
        harness.require_tool("mkfs.vfat")
        harness.require_tool("mcopy")
        path = os.path.join(self.workdir, "fat.img")
        text = b"hello from the host\n" * 100
        diskimage.make(path, 4, {"hello.txt": text})
        self.assertEqual(diskimage.read_file(path, "hello.txt"), text)
        self.assertIn("hello.txt", diskimage.list_files(path))
        with open(path, "rb") as f:
            image = f.read()
        self.assertEqual(len(image), 4 << 20)
        sim = self.simulator(devices={"devices": [disk_entry("5-1", path)]})
        disk = self.disk(sim)
        _, data, _, status = disk.command(cdb(0x25), 8)
        self.assertEqual((status, data), (GOOD, struct.pack(">II", (4 << 20) // BLOCK - 1, BLOCK)))
        _, boot, _, status = disk.command(rw10(0x28, 0, 1), BLOCK)
        self.assertEqual((status, boot), (GOOD, image[:BLOCK]))
        self.assertEqual(boot[510:], b"\x55\xaa")


# --- the transport ---------------------------------------------------------------------------------

class TransportTests(DiskTestCase):
    # (name, what goes to the OUT endpoint instead of a good CBW)
    INVALID_CBWS = [
        ("bad signature", lambda d: d.cbw(cdb(0x00), 0, signature=b"USBX")),
        ("one byte short", lambda d: d.cbw(cdb(0x00), 0)[:30]),
        ("one byte too many", lambda d: d.cbw(cdb(0x00), 0) + b"\0"),
        ("a block of data", lambda d: bytes(BLOCK)),
    ]

    def test_invalid_cbw_stalls_until_reset_recovery(self):
        sim, _ = self.disk_simulator()
        disk = self.disk(sim)
        for name, make in self.INVALID_CBWS:
            with self.subTest(name):
                block = make(disk)
                self.assertEqual(disk.bulk_out(block)[:2], (0, len(block)))
                self.assertEqual(disk.bulk_in(13), (STALL, 0, b""))
                self.assertEqual(disk.bulk_out(disk.cbw(cdb(0x00), 0))[0], STALL)
                # Clearing the halt alone does not end it; the class reset then the clears do.
                self.assertEqual(disk.clear_halt(0x81)[0], 0)
                self.assertEqual(disk.control(setup(0x82, 0, 0, 0x81, 2), 2), (0, 2, b"\1\0"))
                self.assertEqual(disk.bulk_in(13)[0], STALL)
                disk.reset_recovery()
                self.assertEqual(disk.control(setup(0x82, 0, 0, 0x81, 2), 2), (0, 2, b"\0\0"))
                self.assertEqual(disk.command(cdb(0x00))[2:], (0, GOOD))

    def test_oversize_transfer_length_is_a_phase_error(self):
        # (direction IN, length the CBW claims)
        sim, _ = self.disk_simulator()
        disk = self.disk(sim)
        for direction_in, length in ((True, DATA_LIMIT + 1), (False, DATA_LIMIT + 1),
                                     (True, 0xFFFFFFFF)):
            with self.subTest(direction_in=direction_in, length=length):
                disk.bulk_out(disk.cbw(rw10(0x28 if direction_in else 0x2A, 0, 1), length,
                                       direction_in))
                if direction_in:
                    self.assertEqual(disk.bulk_in(BLOCK), (STALL, 0, b""))
                else:
                    self.assertEqual(disk.bulk_out(bytes(BLOCK))[0], STALL)
                disk.clear_halt(0x81 if direction_in else 0x01)
                self.assertEqual(disk.csw()[2:], (length, PHASE_ERROR))
                disk.reset_recovery()
        self.assertEqual(disk.command(rw10(0x28, 1, 1), BLOCK)[1], image_bytes()[BLOCK:2 * BLOCK])

    def test_class_requests(self):
        # (name, setup, length, want status, want data)
        cases = [
            ("get max LUN", setup(0xA1, 0xFE, 0, 0, 1), 1, 0, b"\0"),
            ("get max LUN of another interface", setup(0xA1, 0xFE, 0, 1, 1), 1, STALL, b""),
            ("reset", setup(0x21, 0xFF, 0, 0), 0, 0, b""),
            ("unknown class request", setup(0x21, 0xFE, 0, 0), 0, STALL, b""),
        ]
        sim, _ = self.disk_simulator()
        disk = self.disk(sim)
        for name, setup_bytes, length, status, data in cases:
            with self.subTest(name):
                got = disk.control(setup_bytes, length)
                self.assertEqual((got[0], got[2]), (status, data))

    def test_reset_in_the_middle_of_a_command(self):
        # A reset drops the command whose data stage was under way; the next CBW is taken.
        sim, _ = self.disk_simulator()
        disk = self.disk(sim)
        disk.bulk_out(disk.cbw(rw10(0x28, 0, 4), 4 * BLOCK))
        self.assertEqual(len(disk.bulk_in(BLOCK)[2]), BLOCK)
        disk.reset_recovery()
        self.assertEqual(disk.command(cdb(0x25), 8)[1:], (struct.pack(">II", IMAGE_BLOCKS - 1, BLOCK),
                                                          0, GOOD))


# --- submits that wait, and unlinks ----------------------------------------------------------------

class PendingTests(DiskTestCase):
    def unlink(self, disk, seqnum):
        """The RET_UNLINK status for seqnum."""
        own = disk.seqnum()
        disk.client.send(UNLINK.pack(2, own, DEVID, 0, 0, seqnum, b"\0" * 24))
        fields, _ = disk.client.read_reply()
        self.assertEqual((fields[0], fields[1]), (4, own))
        return fields[5]

    def send_waiting(self, disk, **kwargs):
        """Sends a submit that must get no answer for now; returns its seqnum."""
        seqnum = disk.seqnum()
        disk.client.send(submit(seqnum, **kwargs))
        self.assertTrue(disk.client.quiet_for(QUIET))
        return seqnum

    def test_in_waits_for_the_disk(self):
        sim, _ = self.disk_simulator()
        disk = self.disk(sim)
        # An IN before any CBW waits; the CBW's data answers it.
        waiting = self.send_waiting(disk, endpoint=1, direction=1, length=36)
        cbw_seqnum = disk.seqnum()
        disk.client.send(submit(cbw_seqnum, endpoint=1, direction=0, length=31,
                                data=disk.cbw(cdb(0x12, 0, 0, 0, 36), 36)))
        replies = [disk.client.read_reply() for _ in range(2)]
        self.assertEqual([(f[1], f[5]) for f, _ in replies], [(cbw_seqnum, 0), (waiting, 0)])
        self.assertTrue(inquiry_data(replies[1][1]))
        self.assertEqual(disk.csw()[2:], (0, GOOD))
        # The CSW's IN sent before a write's data waits for the data.
        disk.bulk_out(disk.cbw(rw10(0x2A, 3, 1), BLOCK, direction_in=False))
        status_seqnum = self.send_waiting(disk, endpoint=1, direction=1, length=13)
        data_seqnum = disk.seqnum()
        disk.client.send(submit(data_seqnum, endpoint=1, direction=0, length=BLOCK, data=b"q" * BLOCK))
        replies = [disk.client.read_reply() for _ in range(2)]
        self.assertEqual([(f[1], f[5], f[6]) for f, _ in replies],
                         [(data_seqnum, 0, BLOCK), (status_seqnum, 0, 13)])
        self.assertEqual(CSW.unpack(replies[1][1]), (b"USBS", disk.tag, 0, GOOD))

    def test_unlink(self):
        sim, _ = self.disk_simulator()
        disk = self.disk(sim)
        answered = disk.seqnum()
        self.assertEqual(disk.client.transfer(answered, setup_bytes=get_descriptor(1), length=18)[1], 18)
        waiting = self.send_waiting(disk, endpoint=1, direction=1, length=BLOCK)
        # (name, seqnum to unlink, status)
        for name, seqnum, status in (("waiting", waiting, UNLINKED), ("answered", answered, 0),
                                     ("waiting, a second time", waiting, 0),
                                     ("never sent", b"\xde\xad\xbe\xef", 0)):
            with self.subTest(name):
                self.assertEqual(self.unlink(disk, seqnum), status)
        # The dropped IN is never answered: the next CBW's data goes to the next IN.
        self.assertEqual(disk.command(cdb(0x25), 8)[1], struct.pack(">II", IMAGE_BLOCKS - 1, BLOCK))
        self.assertTrue(disk.client.quiet_for(QUIET))
        answers = [e["seqnum"] for e in self.events_of(sim, "ret_submit")]
        self.assertNotIn(waiting.hex(), answers)
        self.assertEqual([e["status"] for e in self.events_of(sim, "ret_unlink")], [UNLINKED, 0, 0, 0])

    def test_halt_answers_a_waiting_in(self):
        sim, _ = self.disk_simulator()
        disk = self.disk(sim)
        waiting = self.send_waiting(disk, endpoint=1, direction=1, length=13)
        halt = disk.seqnum()
        disk.client.send(submit(halt, setup(0x02, 3, 0, 0x81), direction=0))
        replies = [disk.client.read_reply()[0] for _ in range(2)]
        self.assertEqual([(f[1], f[5]) for f in replies], [(halt, 0), (waiting, STALL)])

    def test_unanswered_request(self):
        entry = device_entry(busId="6-1", speed=3,
                             unanswered=[{"bmRequestType": "0xc0", "bRequest": 7}])
        sim, _ = self.disk_simulator(entry)
        disk = self.disk(sim, "6-1")
        hung = self.send_waiting(disk, setup_bytes=setup(0xC0, 7, 0, 0, 4), length=4)
        # The device goes on answering everything else, and another vendor request stalls.
        self.assertEqual(disk.control(get_descriptor(1, length=18), 18)[1], 18)
        self.assertEqual(disk.control(setup(0xC0, 8, 0, 0, 4), 4)[0], STALL)
        self.assertEqual(disk.control(setup(0x40, 7, 0, 0, 0))[0], STALL)
        self.assertEqual(self.unlink(disk, hung), UNLINKED)
        self.assertTrue(disk.client.quiet_for(QUIET))
        # Asked again, it hangs again.
        again = self.send_waiting(disk, setup_bytes=setup(0xC0, 7, 0, 0, 4), length=4)
        self.assertEqual(self.unlink(disk, again), UNLINKED)
        self.assertEqual([e["seqnum"] for e in self.events_of(sim, "pending")],
                         [hung.hex(), again.hex()])
        self.assertNotIn(hung.hex(), [e["seqnum"] for e in self.events_of(sim, "ret_submit")])


# --- descriptors and standard requests of a conformant device --------------------------------------

def walk(data):
    """[(type, bytes)] of a run of descriptors."""
    result, at = [], 0
    while at < len(data):
        length = data[at]
        assert length >= 2 and at + length <= len(data), data.hex()
        result.append((data[at + 1], data[at:at + length]))
        at += length
    return result


class ConformantTests(DiskTestCase):
    # speed -> (bMaxPacketSize0, default bcdUSB, the data endpoints' (type, max packet size),
    # qualifier answered, SuperSpeed companions)
    SPEEDS = {
        1: (8, 0x0200, (3, 8), False, False),
        2: (64, 0x0200, (2, 64), False, False),
        3: (64, 0x0200, (2, 512), True, False),
        5: (9, 0x0300, (2, 1024), False, True),
    }

    def entries(self):
        vendor = [interface_entry(255, 0, 0, 0)]
        return [device_entry(busId="7-%d" % speed, speed=speed, conformant=True, interfaces=vendor)
                for speed in self.SPEEDS]

    def test_descriptors_per_speed(self):
        sim, _ = self.disk_simulator(*self.entries())
        for speed, (packet0, bcd, (kind, size), qualifier, companions) in self.SPEEDS.items():
            with self.subTest(speed=speed):
                disk = self.disk(sim, "7-%d" % speed)
                _, _, device = disk.control(get_descriptor(1, length=18), 18)
                self.assertEqual((struct.unpack_from("<H", device, 2)[0], device[7]), (bcd, packet0))
                _, _, config = disk.control(get_descriptor(2, length=0xFFFF), 0xFFFF)
                parts = walk(config)
                self.assertEqual(struct.unpack_from("<H", config, 2)[0], len(config))
                endpoints = [raw for t, raw in parts if t == 5]
                self.assertEqual([(raw[2], raw[3], struct.unpack_from("<H", raw, 4)[0])
                                  for raw in endpoints], [(0x81, kind, size), (0x01, kind, size)])
                got_companions = [raw for t, raw in parts if t == 0x30]
                self.assertEqual(got_companions, [bytes([6, 0x30, 0, 0, 0, 0])] * 2 if companions else [])
                if companions:
                    self.assertEqual([t for t, _ in parts], [2, 4, 5, 0x30, 5, 0x30])
                status, _, data = disk.control(get_descriptor(6, length=10), 10)
                if qualifier:
                    self.assertEqual(data, bytes([10, 6, 0, 2, 0, 0, 0, 64, 1, 0]))
                    _, _, other = disk.control(get_descriptor(7, length=0xFF), 0xFF)
                    self.assertEqual(other[1], 7)
                    self.assertEqual([struct.unpack_from("<H", raw, 4)[0]
                                      for t, raw in walk(other) if t == 5], [64, 64])
                else:
                    self.assertEqual(status, STALL)
                    self.assertEqual(disk.control(get_descriptor(7, length=0xFF), 0xFF)[0], STALL)
                disk.client.close()

    def test_bos(self):
        # (bus id, speed, bcdUSB, want: capability types, or None for a stall)
        cases = [("8-1", 3, "0x0200", None), ("8-2", 3, "0x0210", [2]), ("8-3", 5, None, [2, 3]),
                 ("8-4", 2, "0x0201", [2])]
        entries = [device_entry(busId=busid, speed=speed, conformant=True,
                                **({"bcdUSB": bcd} if bcd else {}))
                   for busid, speed, bcd, _ in cases]
        sim, _ = self.disk_simulator(*entries)
        for busid, speed, bcd, want in cases:
            with self.subTest(busid):
                disk = self.disk(sim, busid)
                status, _, head = disk.control(get_descriptor(15, length=5), 5)
                if want is None:
                    self.assertEqual(status, STALL)
                    continue
                total, count = struct.unpack_from("<HB", head, 2)
                _, _, bos = disk.control(get_descriptor(15, length=total), total)
                parts = walk(bos)
                self.assertEqual((len(bos), count, parts[0][0]), (total, len(want), 15))
                self.assertEqual([raw[2] for _, raw in parts[1:]], want)
                self.assertTrue(all(t == 16 for t, _ in parts[1:]))
                extension = parts[1][1]
                self.assertEqual(struct.unpack_from("<I", extension, 3)[0] & 0x02, 0x02)
                if 3 in want:
                    self.assertEqual(len(parts[2][1]), 10)
                disk.client.close()

    # (name, setup, OUT data or IN length, want status, want IN data)
    REQUESTS = [
        ("device status", setup(0x80, 0, 0, 0, 2), 2, 0, b"\0\0"),
        ("remote wakeup on", setup(0x00, 3, 1), b"", 0, b""),
        ("device status with remote wakeup", setup(0x80, 0, 0, 0, 2), 2, 0, b"\2\0"),
        ("remote wakeup off", setup(0x00, 1, 1), b"", 0, b""),
        ("test mode refused", setup(0x00, 3, 2, 0x0400), b"", STALL, b""),
        ("interface status", setup(0x81, 0, 0, 0, 2), 2, 0, b"\0\0"),
        ("status of an interface it has not", setup(0x81, 0, 0, 4, 2), 2, STALL, b""),
        ("endpoint status", setup(0x82, 0, 0, 0x81, 2), 2, 0, b"\0\0"),
        ("endpoint 0 status", setup(0x82, 0, 0, 0x80, 2), 2, 0, b"\0\0"),
        ("status of an endpoint it has not", setup(0x82, 0, 0, 0x83, 2), 2, STALL, b""),
        ("halt", setup(0x02, 3, 0, 0x01), b"", 0, b""),
        ("halted endpoint status", setup(0x82, 0, 0, 0x01, 2), 2, 0, b"\1\0"),
        ("clear halt", setup(0x02, 1, 0, 0x01), b"", 0, b""),
        ("cleared endpoint status", setup(0x82, 0, 0, 0x01, 2), 2, 0, b"\0\0"),
        ("clear halt of an endpoint it has not", setup(0x02, 1, 0, 0x02), b"", STALL, b""),
        ("set configuration", setup(0x00, 9, 1), b"", 0, b""),
        ("get configuration", setup(0x80, 8, 0, 0, 1), 1, 0, b"\1"),
        ("get interface", setup(0x81, 10, 0, 0, 1), 1, 0, b"\0"),
        ("get interface it has not", setup(0x81, 10, 0, 1, 1), 1, STALL, b""),
        ("set interface", setup(0x01, 11, 0, 0), b"", 0, b""),
        ("set an alternate setting it has not", setup(0x01, 11, 1, 0), b"", STALL, b""),
        ("languages", get_descriptor(3, 0, length=255), 255, 0, bytes([4, 3, 9, 4])),
        ("product string", get_descriptor(3, 1, length=255, language=0x409), 255, 0,
         bytes([18, 3]) + "Sim Disk".encode("utf-16-le")),
        ("vendor request", setup(0xC0, 1, 0, 0, 4), 4, STALL, b""),
    ]
    # (name, setup, OUT data or IN length, want status at high speed, at super speed, IN data)
    SPEED_REQUESTS = [
        ("U1 enable", setup(0x00, 3, 48), b"", STALL, 0),
        ("U2 enable", setup(0x00, 3, 49), b"", STALL, 0),
        ("set SEL", setup(0x00, 48, 0, 0, 6), bytes(range(6)), STALL, 0),
        ("set isochronous delay", setup(0x00, 49, 40), b"", STALL, 0),
    ]

    def request(self, disk, setup_bytes, data_or_length):
        if isinstance(data_or_length, bytes):
            return disk.control(setup_bytes, data=data_or_length)
        return disk.control(setup_bytes, data_or_length)

    def test_standard_requests(self):
        entry = disk_entry("9-5", os.path.join(self.workdir, "disk.img"), speed=5)
        sim, _ = self.disk_simulator(entry)
        for busid in ("5-1", "9-5"):
            disk = self.disk(sim, busid)
            for name, setup_bytes, data_or_length, status, data in self.REQUESTS:
                with self.subTest(busid=busid, request=name):
                    got = self.request(disk, setup_bytes, data_or_length)
                    self.assertEqual((got[0], got[2]), (status, data))
            for name, setup_bytes, data_or_length, high, super_ in self.SPEED_REQUESTS:
                with self.subTest(busid=busid, request=name):
                    got = self.request(disk, setup_bytes, data_or_length)
                    self.assertEqual(got[0], super_ if busid == "9-5" else high)
            status, _, data = disk.control(setup(0x80, 0, 0, 0, 2), 2)
            self.assertEqual(data, b"\x0c\0" if busid == "9-5" else b"\0\0")
            disk.client.close()

    def test_device_file_refusals(self):
        image = os.path.join(self.workdir, "disk.img")
        with open(image, "wb") as f:
            f.write(bytes(BLOCK))
        tiny = os.path.join(self.workdir, "tiny.img")
        with open(tiny, "wb") as f:
            f.write(bytes(100))
        cases = [
            (disk_entry("1-1", image, speed=1), "devices[0].disk: a low-speed device has no bulk"),
            (disk_entry("1-1", image, interfaces=[interface_entry(8, 6, 0x62, 0)]),
             "needs an interface of class 8, subclass 6, protocol 0x50"),
            (disk_entry("1-1", os.path.join(self.workdir, "none.img")),
             "devices[0].disk.image: cannot open"),
            (disk_entry("1-1", tiny), "holds no whole block"),
            (disk_entry("1-1", image, disk={"image": image, "size": 1}), "expected {\"image\": PATH}"),
            (device_entry(conformant=True, speed=5, bcdUSB="0x0210"),
             "devices[0].bcdUSB: a conformant super-speed device needs 0x0300"),
            (device_entry(conformant=1), "devices[0].conformant: expected true or false"),
            (device_entry(unanswered=[{"bmRequestType": 0xC0}]), "devices[0].unanswered[0]"),
            (device_entry(unanswered={"bRequest": 1}), "devices[0].unanswered: expected a list"),
        ]
        for entry, message in cases:
            with self.subTest(message):
                if "bNumInterfaces" in entry:
                    entry["bNumInterfaces"] = len(entry["interfaces"])
                status, out, err = self.run_to_exit(devices={"devices": [entry]})
                self.assertEqual((status, out), (2, ""))
                self.assertIn(message, err)

    def test_relative_image_path(self):
        folder = os.path.join(self.workdir, "files")
        os.mkdir(folder)
        with open(os.path.join(folder, "rel.img"), "wb") as f:
            f.write(image_bytes())
        document = os.path.join(folder, "devices.json")
        with open(document, "w", encoding="utf-8") as f:
            json.dump({"devices": [disk_entry("5-1", "rel.img")]}, f)
        sim = self.simulator(devices=document)
        disk = self.disk(sim)
        self.assertEqual(disk.command(rw10(0x28, 9, 1), BLOCK)[1], image_bytes()[9 * BLOCK:10 * BLOCK])


if __name__ == "__main__":
    unittest.main()
