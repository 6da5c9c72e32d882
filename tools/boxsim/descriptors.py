"""USB descriptors of a simulated device, built from its device-file entry. Multi-byte fields of a
descriptor are little-endian, as on USB.

    device          18 bytes: bcdUSB (the entry's "bcdUSB", 0x0200 when absent), class fields,
                    bMaxPacketSize0 64, idVendor, idProduct, bcdDevice, string indexes,
                    bNumConfigurations
    configuration   9 bytes, then per interface a 9-byte interface descriptor followed by its
                    7-byte endpoint descriptors; wTotalLength counts all of it
    strings         index 0: the language list (0x0409); 1: product; 2: serial (only when the
                    entry's text is not empty)

Endpoints: an interface of class 3 (HID) gets one interrupt IN endpoint; any other interface
gets a bulk IN and a bulk OUT endpoint, both with the same number. Numbers go 1, 2, ... in
interface order; interfaces past number 15 get no endpoint.
"""

import collections
import struct

DEFAULT_BCD_USB = 0x0200
MAX_PACKET_SIZE0 = 64
LANGUAGE_EN_US = 0x0409

TYPE_DEVICE = 1
TYPE_CONFIGURATION = 2
TYPE_STRING = 3
TYPE_INTERFACE = 4
TYPE_ENDPOINT = 5

ATTR_BULK = 2
ATTR_INTERRUPT = 3
HID_CLASS = 3
MAX_ENDPOINT_NUMBER = 15

STRING_PRODUCT = 1
STRING_SERIAL = 2

DEVICE = struct.Struct("<BBHBBBBHHHBBBB")
CONFIGURATION = struct.Struct("<BBHBBBBB")
INTERFACE = struct.Struct("<BBBBBBBBB")
ENDPOINT = struct.Struct("<BBBBHB")

# speed code -> (bulk max packet size, interrupt max packet size, interrupt bInterval)
_PACKET_SIZES = {1: (8, 8, 10), 2: (64, 64, 10), 3: (512, 64, 4), 5: (1024, 64, 4)}
_DEFAULT_PACKET_SIZES = (64, 64, 10)

Endpoint = collections.namedtuple("Endpoint", "number direction_in attributes max_packet interval")


def endpoints_of(device):
    """Per interface, the list of its endpoints (see the module description)."""
    bulk_size, interrupt_size, interval = _PACKET_SIZES.get(device["speed"], _DEFAULT_PACKET_SIZES)
    result = []
    for number, interface in enumerate(device["interfaces"], start=1):
        if number > MAX_ENDPOINT_NUMBER:
            result.append([])
        elif interface["bInterfaceClass"] == HID_CLASS:
            result.append([Endpoint(number, True, ATTR_INTERRUPT, interrupt_size, interval)])
        else:
            result.append([Endpoint(number, True, ATTR_BULK, bulk_size, 0),
                           Endpoint(number, False, ATTR_BULK, bulk_size, 0)])
    return result


def strings_of(device):
    """String descriptor index -> text (index 0, the language list, is not here)."""
    strings = {}
    if device["product"]:
        strings[STRING_PRODUCT] = device["product"]
    if device["serial"]:
        strings[STRING_SERIAL] = device["serial"]
    return strings


def device_descriptor(device):
    strings = strings_of(device)
    return DEVICE.pack(
        DEVICE.size, TYPE_DEVICE, device.get("bcdUSB", DEFAULT_BCD_USB),
        device["bDeviceClass"], device["bDeviceSubclass"], device["bDeviceProtocol"],
        MAX_PACKET_SIZE0, device["idVendor"], device["idProduct"], device["bcdDevice"],
        0, STRING_PRODUCT if STRING_PRODUCT in strings else 0,
        STRING_SERIAL if STRING_SERIAL in strings else 0, device["bNumConfigurations"])


def configuration_descriptor(device):
    """The whole configuration: its own descriptor, then every interface and endpoint."""
    body = []
    for number, (interface, endpoints) in enumerate(zip(device["interfaces"], endpoints_of(device))):
        body.append(INTERFACE.pack(
            INTERFACE.size, TYPE_INTERFACE, number, 0, len(endpoints),
            interface["bInterfaceClass"], interface["bInterfaceSubclass"],
            interface["bInterfaceProtocol"], 0))
        for endpoint in endpoints:
            address = endpoint.number | (0x80 if endpoint.direction_in else 0)
            body.append(ENDPOINT.pack(ENDPOINT.size, TYPE_ENDPOINT, address, endpoint.attributes,
                                      endpoint.max_packet, endpoint.interval))
    body = b"".join(body)
    total = CONFIGURATION.size + len(body)
    head = CONFIGURATION.pack(CONFIGURATION.size, TYPE_CONFIGURATION, total,
                              len(device["interfaces"]), device["bConfigurationValue"], 0,
                              0x80, 50)      # bus-powered, 100 mA
    return head + body


def string_descriptor(device, index):
    """The string descriptor at index, or None when there is none. A text that is not UTF-8 has
    its bad bytes replaced; a long one is cut to the 126 characters a descriptor holds."""
    if index == 0:
        payload = struct.pack("<H", LANGUAGE_EN_US)
    else:
        text = strings_of(device).get(index)
        if text is None:
            return None
        payload = text.decode("utf-8", "replace").encode("utf-16-le")[:252]
    return bytes([2 + len(payload), TYPE_STRING]) + payload
