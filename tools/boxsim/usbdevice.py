"""An imported device as its connection sees it: each submit command gets a status and, for IN
transfers, data, now or later; an unlink drops a submit that is still waiting.

Endpoint 0 answers the standard requests below from the descriptors (descriptors.py); anything
else on endpoint 0 stalls (-32, -EPIPE), as a real device answers a request it does not support.

    GET_DESCRIPTOR     80 06   device (type 1), configuration 0 (type 2, all of it), strings
                               (type 3); a conformant device also the device qualifier (6) and
                               other-speed configuration (7) at high speed and its BOS (15); IN
                               data is cut to wLength and to the transfer's length
    GET_STATUS         80 00   remote wakeup (bit 1), at super speed U1 and U2 enabled (bits 2, 3)
                       81 00   two zero bytes for an interface the device has
                       82 00   halted (bit 0) for an endpoint it has
    GET_CONFIGURATION  80 08   the configuration value set last (0 until one is set)
    GET_INTERFACE      81 0a   0 for an interface the device has
    SET_CONFIGURATION  00 09   0 or the entry's bConfigurationValue (endpoint halts cleared);
                               another value stalls
    SET_INTERFACE      01 0b   alternate setting 0 of an interface it has (its halts cleared)
    CLEAR_FEATURE, SET_FEATURE  00 01/03: remote wakeup, and at super speed U1, U2 and LTM enable;
                               01 01/03: function suspend; 02 01/03: endpoint halt of an endpoint
                               it has (a disk's endpoints stay halted after a bad CBW until the
                               transport's reset)
    SET_ADDRESS        00 05   status 0
    SET_SEL, SET_ISOCH_DELAY   00 30, 00 31 at super speed: status 0

A disk (massstorage.py) answers GET_MAX_LUN and its reset on its interface, and takes the
transfers of its two bulk endpoints. Another endpoint that the configuration has, in the
transfer's direction: OUT data is taken whole (actual_length = its length), IN returns no data,
status 0 both. An endpoint it does not have, or one that is halted, stalls.

A control request listed in the entry's "unanswered" never completes: it waits until the host
unlinks it (as a real device that hangs on it makes the host time out), and the device goes on
answering everything else meanwhile.
"""

import descriptors
import massstorage
import records

STATUS_OK = 0
STATUS_STALL = -32          # -EPIPE
STATUS_UNLINKED = -104      # -ECONNRESET: the RET_UNLINK of a submit that was still waiting

GET_STATUS, CLEAR_FEATURE, SET_FEATURE, SET_ADDRESS = 0, 1, 3, 5
GET_DESCRIPTOR, GET_CONFIGURATION, SET_CONFIGURATION = 6, 8, 9
GET_INTERFACE, SET_INTERFACE = 10, 11
SET_SEL, SET_ISOCH_DELAY = 48, 49

FEATURE_ENDPOINT_HALT = 0
FEATURE_FUNCTION_SUSPEND = 0
FEATURE_REMOTE_WAKEUP = 1
FEATURE_U1_ENABLE, FEATURE_U2_ENABLE, FEATURE_LTM_ENABLE = 48, 49, 50
SUPER_SPEED_FEATURES = {FEATURE_U1_ENABLE: 0x04, FEATURE_U2_ENABLE: 0x08, FEATURE_LTM_ENABLE: 0x10}

REQUEST_NAMES = {
    (0x80, GET_STATUS): "GET_STATUS", (0x81, GET_STATUS): "GET_STATUS",
    (0x82, GET_STATUS): "GET_STATUS",
    (0x00, CLEAR_FEATURE): "CLEAR_FEATURE", (0x01, CLEAR_FEATURE): "CLEAR_FEATURE",
    (0x02, CLEAR_FEATURE): "CLEAR_FEATURE",
    (0x00, SET_FEATURE): "SET_FEATURE", (0x01, SET_FEATURE): "SET_FEATURE",
    (0x02, SET_FEATURE): "SET_FEATURE",
    (0x00, SET_ADDRESS): "SET_ADDRESS",
    (0x80, GET_DESCRIPTOR): "GET_DESCRIPTOR",
    (0x80, GET_CONFIGURATION): "GET_CONFIGURATION",
    (0x00, SET_CONFIGURATION): "SET_CONFIGURATION",
    (0x81, GET_INTERFACE): "GET_INTERFACE",
    (0x01, SET_INTERFACE): "SET_INTERFACE",
    (0x00, SET_SEL): "SET_SEL",
    (0x00, SET_ISOCH_DELAY): "SET_ISOCH_DELAY",
}


class Completion:
    """A submit's answer: the command it answers, status, actual_length and IN data."""

    def __init__(self, command, status, actual_length=0, data=b""):
        self.command = command
        self.status = status
        self.actual_length = actual_length
        self.data = data


def _mass_storage_interface(device):
    """Index of the interface the disk serves: the first SCSI Bulk-Only one."""
    for number, interface in enumerate(device["interfaces"]):
        if (interface["bInterfaceClass"], interface["bInterfaceSubclass"],
                interface["bInterfaceProtocol"]) == (8, 6, 0x50):
            return number
    return None


class SimulatedDevice:
    """One device as served on one connection (a new import starts afresh)."""

    def __init__(self, device):
        self.device = device
        self.configuration = 0
        self._super_speed = descriptors.is_super_speed(device) and descriptors.is_conformant(device)
        self._interfaces = [[e.number | (0x80 if e.direction_in else 0) for e in endpoints]
                            for endpoints in descriptors.endpoints_of(device)]
        self._endpoints = {address for endpoints in self._interfaces for address in endpoints}
        self._halted = set()            # endpoint addresses
        self._device_status = 0         # GET_STATUS bits of the device
        self._unanswered = set(device.get("unanswered") or ())
        self._waiting = {}              # seqnum -> command held until unlinked
        self._pending_in = []           # IN submits waiting for the disk to have something
        self.disk = None
        self._disk_interface = None
        disk = device.get("disk")
        if disk is not None:
            self._disk_interface = _mass_storage_interface(device)
            self._disk_endpoint = self._disk_interface + 1
            self.disk = massstorage.BulkOnlyDisk(
                disk["image"], device["product"], device["serial"],
                b"%04x" % device["bcdDevice"])

    def close(self):
        if self.disk is not None:
            self.disk.close()

    # --- submits and unlinks -----------------------------------------------------------------

    def submit(self, command, out_data):
        """The completions (oldest first) that are due once this submit has arrived: its own
        unless it waits, and those of earlier ones it lets finish. out_data is what followed an
        OUT command."""
        direction_in = command.direction == records.USBIP_DIR_IN
        if command.endpoint == 0:
            setup = records.decode_setup(command.setup)
            if (setup.bmRequestType, setup.bRequest) in self._unanswered:
                self._waiting[command.seqnum] = command
                return []
            status, data = self._control(setup, out_data)
            done = [self._finish(command, status, data, out_data)]
            return done + self._pump()
        address = command.endpoint | (0x80 if direction_in else 0)
        if address not in self._endpoints or address in self._halted:
            return [self._finish(command, STATUS_STALL, b"", out_data)]
        if self.disk is not None and command.endpoint == self._disk_endpoint:
            if direction_in:
                self._pending_in.append(command)
                return self._pump()
            taken = self.disk.bulk_out(out_data)
            self._apply_halts()
            done = self._finish(command, STATUS_OK if taken else STATUS_STALL, b"", out_data)
            return [done] + self._pump()
        return [self._finish(command, STATUS_OK, b"", out_data)]

    def unlink(self, seqnum):
        """The RET_UNLINK status for the submit with these seqnum bytes: -ECONNRESET when it was
        still waiting (it is dropped and never answered), 0 when it had been answered."""
        if self._waiting.pop(seqnum, None) is not None:
            return STATUS_UNLINKED
        for command in self._pending_in:
            if command.seqnum == seqnum:
                self._pending_in.remove(command)
                return STATUS_UNLINKED
        return STATUS_OK

    def waiting(self):
        """How many submits wait for an answer."""
        return len(self._waiting) + len(self._pending_in)

    def _finish(self, command, status, data, out_data):
        if command.direction != records.USBIP_DIR_IN:
            # OUT: nothing goes back, and the whole buffer counts as taken unless it stalled.
            return Completion(command, status, len(out_data) if status == STATUS_OK else 0)
        data = data[:command.transfer_buffer_length]
        return Completion(command, status, len(data), data)

    def _pump(self):
        """Answers the disk's waiting IN submits, in order, as far as it has something to send."""
        done = []
        if self.disk is None:
            return done
        address = 0x80 | self._disk_endpoint
        while self._pending_in and (address in self._halted or self.disk.in_ready()):
            command = self._pending_in.pop(0)
            if address in self._halted:
                done.append(self._finish(command, STATUS_STALL, b"", b""))
                continue
            status, data = self.disk.bulk_in(command.transfer_buffer_length)
            done.append(Completion(command, status, len(data), data))
        return done

    def _apply_halts(self):
        for direction_in in self.disk.take_halts():
            self._halted.add(self._disk_endpoint | (0x80 if direction_in else 0))

    # --- endpoint 0 --------------------------------------------------------------------------

    def _control(self, setup, out_data):
        key = (setup.bmRequestType, setup.bRequest)
        if key in REQUEST_NAMES:
            handler = _STANDARD[setup.bRequest]
            result = handler(self, setup, out_data)
        else:
            result = self._class_request(key, setup)
        if result is None:
            return STATUS_STALL, b""
        return STATUS_OK, result[:setup.wLength]

    def _class_request(self, key, setup):
        if self.disk is None or setup.wIndex != self._disk_interface:
            return None
        handled, data = self.disk.class_request(key)
        return data if handled else None

    def _has_interface(self, index):
        return index < len(self._interfaces)

    def _has_endpoint(self, address):
        return address & 0x7F == 0 or address in self._endpoints

    def _get_status(self, setup, out_data):
        recipient = setup.bmRequestType & 0x1F
        if recipient == 0:
            return bytes([self._device_status, 0])
        if recipient == 1:
            return b"\0\0" if self._has_interface(setup.wIndex) else None
        address = setup.wIndex & 0xFF
        if not self._has_endpoint(address):
            return None
        return bytes([1 if address in self._halted else 0, 0])

    def _feature(self, setup, out_data):
        recipient, feature = setup.bmRequestType & 0x1F, setup.wValue
        setting = setup.bRequest == SET_FEATURE
        if recipient == 0:
            return self._device_feature(feature, setting)
        if recipient == 1:
            return b"" if self._has_interface(setup.wIndex & 0xFF) and \
                feature == FEATURE_FUNCTION_SUSPEND else None
        address = setup.wIndex & 0xFF
        if feature != FEATURE_ENDPOINT_HALT or not self._has_endpoint(address):
            return None
        if address & 0x7F == 0:
            return b""
        if setting:
            self._halted.add(address)
        elif not self._held_by_disk(address):
            self._halted.discard(address)
        return b""

    def _held_by_disk(self, address):
        """A disk's endpoints stay halted after an invalid CBW until its reset."""
        return self.disk is not None and self.disk.wedged and \
            address & 0x7F == self._disk_endpoint

    def _device_feature(self, feature, setting):
        if feature == FEATURE_REMOTE_WAKEUP:
            bit = 0x02
        elif feature in SUPER_SPEED_FEATURES and self._super_speed:
            bit = SUPER_SPEED_FEATURES[feature]
        else:
            return None
        self._device_status = (self._device_status | bit) if setting else (self._device_status & ~bit)
        return b""

    def _set_address(self, setup, out_data):
        return b""

    def _get_descriptor(self, setup, out_data):
        kind, index = setup.wValue >> 8, setup.wValue & 0xFF
        if kind == descriptors.TYPE_DEVICE and index == 0:
            return descriptors.device_descriptor(self.device)
        if kind == descriptors.TYPE_CONFIGURATION and index == 0:
            return descriptors.configuration_descriptor(self.device)
        if kind == descriptors.TYPE_STRING:
            return descriptors.string_descriptor(self.device, index)
        if kind == descriptors.TYPE_DEVICE_QUALIFIER and index == 0:
            return descriptors.device_qualifier(self.device)
        if kind == descriptors.TYPE_OTHER_SPEED_CONFIGURATION:
            return descriptors.other_speed_configuration(self.device, index)
        if kind == descriptors.TYPE_BOS and index == 0:
            return descriptors.bos_descriptor(self.device)
        return None

    def _get_configuration(self, setup, out_data):
        return bytes([self.configuration])

    def _set_configuration(self, setup, out_data):
        value = setup.wValue & 0xFF
        if value not in (0, self.device["bConfigurationValue"]):
            return None
        self.configuration = value
        self._halted = {a for a in self._halted if self._held_by_disk(a)}
        return b""

    def _get_interface(self, setup, out_data):
        return b"\0" if self._has_interface(setup.wIndex) else None

    def _set_interface(self, setup, out_data):
        if not self._has_interface(setup.wIndex) or setup.wValue != 0:
            return None
        self._halted -= {a for a in self._interfaces[setup.wIndex] if not self._held_by_disk(a)}
        return b""

    def _super_speed_only(self, setup, out_data):
        return b"" if self._super_speed else None


_STANDARD = {
    GET_STATUS: SimulatedDevice._get_status,
    CLEAR_FEATURE: SimulatedDevice._feature,
    SET_FEATURE: SimulatedDevice._feature,
    SET_ADDRESS: SimulatedDevice._set_address,
    GET_DESCRIPTOR: SimulatedDevice._get_descriptor,
    GET_CONFIGURATION: SimulatedDevice._get_configuration,
    SET_CONFIGURATION: SimulatedDevice._set_configuration,
    GET_INTERFACE: SimulatedDevice._get_interface,
    SET_INTERFACE: SimulatedDevice._set_interface,
    SET_SEL: SimulatedDevice._super_speed_only,
    SET_ISOCH_DELAY: SimulatedDevice._super_speed_only,
}


def describe_setup(setup_bytes):
    """The setup packet's fields for the log, with the standard request's name when it is one."""
    setup = records.decode_setup(setup_bytes)
    fields = setup._asdict()
    fields["name"] = REQUEST_NAMES.get((setup.bmRequestType, setup.bRequest))
    return fields
