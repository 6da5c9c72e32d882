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

A conformant device (the entry's "conformant", or one with a "disk") has what a real device of
its speed has, so that a real host's USB core takes it without complaint: bMaxPacketSize0 8 at
low speed, 64 at full and high speed, 9 (2^9 = 512) at super speed; bcdUSB 0x0300 by default at
super speed; interrupt instead of bulk endpoints at low speed (low speed has no bulk transfers);
a SuperSpeed endpoint companion after every endpoint at super speed; a device qualifier and an
other-speed configuration at high speed; and a BOS (a USB 2.0 extension, and at super speed a
SuperSpeed capability) when bcdUSB is 0x0201 or above.
"""

import collections
import struct

DEFAULT_BCD_USB = 0x0200
SUPER_BCD_USB = 0x0300
BOS_BCD_USB = 0x0201            # from this version on a host asks for the BOS
MAX_PACKET_SIZE0 = 64
LANGUAGE_EN_US = 0x0409

TYPE_DEVICE = 1
TYPE_CONFIGURATION = 2
TYPE_STRING = 3
TYPE_INTERFACE = 4
TYPE_ENDPOINT = 5
TYPE_DEVICE_QUALIFIER = 6
TYPE_OTHER_SPEED_CONFIGURATION = 7
TYPE_BOS = 15
TYPE_DEVICE_CAPABILITY = 16
TYPE_SS_ENDPOINT_COMPANION = 48

CAPABILITY_USB20_EXTENSION = 2
CAPABILITY_SUPERSPEED = 3

ATTR_BULK = 2
ATTR_INTERRUPT = 3
HID_CLASS = 3
MAX_ENDPOINT_NUMBER = 15

STRING_PRODUCT = 1
STRING_SERIAL = 2

SPEED_LOW, SPEED_FULL, SPEED_HIGH, SPEED_SUPER, SPEED_SUPER_PLUS = 1, 2, 3, 5, 6

DEVICE = struct.Struct("<BBHBBBBHHHBBBB")
CONFIGURATION = struct.Struct("<BBHBBBBB")
INTERFACE = struct.Struct("<BBBBBBBBB")
ENDPOINT = struct.Struct("<BBBBHB")
QUALIFIER = struct.Struct("<BBHBBBBBB")
SS_COMPANION = struct.Struct("<BBBBH")
BOS = struct.Struct("<BBHB")
USB20_EXTENSION = struct.Struct("<BBBI")
SUPERSPEED_CAPABILITY = struct.Struct("<BBBBHBBH")

# speed code -> (bulk max packet size, interrupt max packet size, interrupt bInterval)
_PACKET_SIZES = {1: (8, 8, 10), 2: (64, 64, 10), 3: (512, 64, 4), 5: (1024, 64, 4)}
_DEFAULT_PACKET_SIZES = (64, 64, 10)
# A conformant device at super speed plus has super speed's sizes.
_CONFORMANT_PACKET_SIZES = {**_PACKET_SIZES, 6: (1024, 64, 4)}
# A conformant device's bMaxPacketSize0 by speed: at super speed an exponent (2^9 = 512).
_CONFORMANT_PACKET_SIZE0 = {1: 8, 2: 64, 3: 64, 5: 9, 6: 9}

# USB 2.0 extension: link power management supported (a SuperSpeed device must say so).
USB20_LPM = 0x02
# SuperSpeed capability: full, high and super speed; full speed is the lowest that works; the exit
# latencies of U1 (us) and U2 (us) that ordinary flash drives declare.
SS_SPEEDS = 0x000E
SS_LOWEST_SPEED = 1
SS_U1_EXIT_LATENCY = 10
SS_U2_EXIT_LATENCY = 2047

Endpoint = collections.namedtuple("Endpoint", "number direction_in attributes max_packet interval")


def is_conformant(device):
    return bool(device.get("conformant")) or device.get("disk") is not None


def is_super_speed(device):
    return device["speed"] in (SPEED_SUPER, SPEED_SUPER_PLUS)


def bcd_usb(device):
    """The device's bcdUSB: as given, else 0x0300 for a conformant super-speed device, else 0x0200."""
    if device.get("bcdUSB") is not None:
        return device["bcdUSB"]
    if is_conformant(device) and is_super_speed(device):
        return SUPER_BCD_USB
    return DEFAULT_BCD_USB


def endpoints_of(device, speed=None):
    """Per interface, the list of its endpoints (see the module description); speed: the one to
    build them for (the other-speed configuration), the device's own by default."""
    speed = device["speed"] if speed is None else speed
    conformant = is_conformant(device)
    sizes = _CONFORMANT_PACKET_SIZES if conformant else _PACKET_SIZES
    bulk_size, interrupt_size, interval = sizes.get(speed, _DEFAULT_PACKET_SIZES)
    data_kind = ATTR_INTERRUPT if conformant and speed == SPEED_LOW else ATTR_BULK
    data_size, data_interval = (interrupt_size, interval) if data_kind == ATTR_INTERRUPT else (bulk_size, 0)
    result = []
    for number, interface in enumerate(device["interfaces"], start=1):
        if number > MAX_ENDPOINT_NUMBER:
            result.append([])
        elif interface["bInterfaceClass"] == HID_CLASS:
            result.append([Endpoint(number, True, ATTR_INTERRUPT, interrupt_size, interval)])
        else:
            result.append([Endpoint(number, True, data_kind, data_size, data_interval),
                           Endpoint(number, False, data_kind, data_size, data_interval)])
    return result


def strings_of(device):
    """String descriptor index -> text (index 0, the language list, is not here)."""
    strings = {}
    if device["product"]:
        strings[STRING_PRODUCT] = device["product"]
    if device["serial"]:
        strings[STRING_SERIAL] = device["serial"]
    return strings


def max_packet_size0(device):
    if is_conformant(device):
        return _CONFORMANT_PACKET_SIZE0.get(device["speed"], MAX_PACKET_SIZE0)
    return MAX_PACKET_SIZE0


def device_descriptor(device):
    strings = strings_of(device)
    return DEVICE.pack(
        DEVICE.size, TYPE_DEVICE, bcd_usb(device),
        device["bDeviceClass"], device["bDeviceSubclass"], device["bDeviceProtocol"],
        max_packet_size0(device), device["idVendor"], device["idProduct"], device["bcdDevice"],
        0, STRING_PRODUCT if STRING_PRODUCT in strings else 0,
        STRING_SERIAL if STRING_SERIAL in strings else 0, device["bNumConfigurations"])


def configuration_descriptor(device, speed=None, kind=TYPE_CONFIGURATION):
    """The whole configuration: its own descriptor, then every interface and endpoint (with its
    SuperSpeed companion at super speed, when conformant). speed and kind make the other-speed
    configuration."""
    speed = device["speed"] if speed is None else speed
    companions = is_conformant(device) and speed in (SPEED_SUPER, SPEED_SUPER_PLUS)
    body = []
    for number, (interface, endpoints) in enumerate(zip(device["interfaces"],
                                                        endpoints_of(device, speed))):
        body.append(INTERFACE.pack(
            INTERFACE.size, TYPE_INTERFACE, number, 0, len(endpoints),
            interface["bInterfaceClass"], interface["bInterfaceSubclass"],
            interface["bInterfaceProtocol"], 0))
        for endpoint in endpoints:
            address = endpoint.number | (0x80 if endpoint.direction_in else 0)
            body.append(ENDPOINT.pack(ENDPOINT.size, TYPE_ENDPOINT, address, endpoint.attributes,
                                      endpoint.max_packet, endpoint.interval))
            if companions:
                # No bursts, no streams; a periodic endpoint reserves one packet an interval.
                per_interval = endpoint.max_packet if endpoint.attributes == ATTR_INTERRUPT else 0
                body.append(SS_COMPANION.pack(SS_COMPANION.size, TYPE_SS_ENDPOINT_COMPANION,
                                              0, 0, per_interval))
    body = b"".join(body)
    total = CONFIGURATION.size + len(body)
    head = CONFIGURATION.pack(CONFIGURATION.size, kind, total,
                              len(device["interfaces"]), device["bConfigurationValue"], 0,
                              0x80, 50)      # bus-powered, 100 mA
    return head + body


def device_qualifier(device):
    """What the device would be at the other speed; only a conformant high-speed device has one
    (a full- or low-speed-only device, and a SuperSpeed one, answer it with a stall)."""
    if not is_conformant(device) or device["speed"] != SPEED_HIGH:
        return None
    return QUALIFIER.pack(QUALIFIER.size, TYPE_DEVICE_QUALIFIER, bcd_usb(device),
                          device["bDeviceClass"], device["bDeviceSubclass"],
                          device["bDeviceProtocol"], MAX_PACKET_SIZE0,
                          device["bNumConfigurations"], 0)


def other_speed_configuration(device, index):
    """A conformant high-speed device's configuration as it would be at full speed."""
    if device_qualifier(device) is None or index != 0:
        return None
    return configuration_descriptor(device, SPEED_FULL, TYPE_OTHER_SPEED_CONFIGURATION)


def bos_descriptor(device):
    """The BOS of a conformant device whose bcdUSB asks for one, else None."""
    if not is_conformant(device) or bcd_usb(device) < BOS_BCD_USB:
        return None
    capabilities = [USB20_EXTENSION.pack(USB20_EXTENSION.size, TYPE_DEVICE_CAPABILITY,
                                         CAPABILITY_USB20_EXTENSION, USB20_LPM)]
    if is_super_speed(device):
        capabilities.append(SUPERSPEED_CAPABILITY.pack(
            SUPERSPEED_CAPABILITY.size, TYPE_DEVICE_CAPABILITY, CAPABILITY_SUPERSPEED, 0,
            SS_SPEEDS, SS_LOWEST_SPEED, SS_U1_EXIT_LATENCY, SS_U2_EXIT_LATENCY))
    body = b"".join(capabilities)
    return BOS.pack(BOS.size, TYPE_BOS, BOS.size + len(body), len(capabilities)) + body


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
