"""An imported device as its connection sees it: each submit command gets a status and, for IN
transfers, data.

Endpoint 0 answers the standard requests below from the descriptors (descriptors.py); anything
else on endpoint 0 stalls (-32, -EPIPE).

    GET_DESCRIPTOR     80 06   device (type 1), configuration 0 (type 2, all of it), strings
                               (type 3); IN data is cut to wLength and to the transfer's length
    GET_STATUS         80/81/82 00   two zero bytes
    GET_CONFIGURATION  80 08   the configuration value set last (0 until one is set)
    GET_INTERFACE      81 0a   0
    SET_CONFIGURATION  00 09   0 or the entry's bConfigurationValue; another value stalls
    SET_ADDRESS        00 05,  CLEAR_FEATURE 00/01/02 01,  SET_FEATURE 00/01/02 03,
    SET_INTERFACE      01 0b   status 0, no data

Another endpoint that the configuration has, in the transfer's direction: OUT data is taken whole
(actual_length = its length), IN returns no data, status 0 both. An endpoint it does not have
stalls.
"""

import descriptors
import records

STATUS_OK = 0
STATUS_STALL = -32          # -EPIPE

GET_STATUS, CLEAR_FEATURE, SET_FEATURE, SET_ADDRESS = 0, 1, 3, 5
GET_DESCRIPTOR, GET_CONFIGURATION, SET_CONFIGURATION = 6, 8, 9
GET_INTERFACE, SET_INTERFACE = 10, 11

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
}


class SimulatedDevice:
    """One device as served on one connection (a new import starts afresh)."""

    def __init__(self, device):
        self.device = device
        self.configuration = 0
        self._endpoints = {(e.number, e.direction_in)
                           for interface in descriptors.endpoints_of(device) for e in interface}

    def submit(self, command, out_data):
        """(status, actual_length, IN data) for a submit command; out_data is what followed an OUT
        command."""
        if command.endpoint == 0:
            status, data = self._control(records.decode_setup(command.setup), out_data)
        elif (command.endpoint, command.direction == records.USBIP_DIR_IN) in self._endpoints:
            status, data = STATUS_OK, b""
        else:
            status, data = STATUS_STALL, b""
        if command.direction != records.USBIP_DIR_IN:
            # OUT: nothing goes back, and the whole buffer counts as taken unless it stalled.
            return status, len(out_data) if status == STATUS_OK else 0, b""
        data = data[:command.transfer_buffer_length]
        return status, len(data), data

    def _control(self, setup, out_data):
        key = (setup.bmRequestType, setup.bRequest)
        if key not in REQUEST_NAMES:
            return STATUS_STALL, b""
        request = setup.bRequest
        if request == GET_DESCRIPTOR:
            data = self._descriptor(setup.wValue >> 8, setup.wValue & 0xFF)
            if data is None:
                return STATUS_STALL, b""
            return STATUS_OK, data[:setup.wLength]
        if request == GET_STATUS:
            return STATUS_OK, b"\0\0"[:setup.wLength]
        if request == GET_CONFIGURATION:
            return STATUS_OK, bytes([self.configuration])[:setup.wLength]
        if request == GET_INTERFACE:
            return STATUS_OK, b"\0"[:setup.wLength]
        if request == SET_CONFIGURATION:
            value = setup.wValue & 0xFF
            if value not in (0, self.device["bConfigurationValue"]):
                return STATUS_STALL, b""
            self.configuration = value
        return STATUS_OK, b""

    def _descriptor(self, kind, index):
        if kind == descriptors.TYPE_DEVICE and index == 0:
            return descriptors.device_descriptor(self.device)
        if kind == descriptors.TYPE_CONFIGURATION and index == 0:
            return descriptors.configuration_descriptor(self.device)
        if kind == descriptors.TYPE_STRING:
            return descriptors.string_descriptor(self.device, index)
        return None


def describe_setup(setup_bytes):
    """The setup packet's fields for the log, with the standard request's name when it is one."""
    setup = records.decode_setup(setup_bytes)
    fields = setup._asdict()
    fields["name"] = REQUEST_NAMES.get((setup.bmRequestType, setup.bRequest))
    return fields
