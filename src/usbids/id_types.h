// Id types the USB ID tables are keyed by.
#pragma once

#include <cstdint>

namespace usbids {

using UsbId = uint16_t;        // a vendor, product or interface id
using ClassCode = uint8_t;     // a class or subclass code
using ProtocolCode = uint8_t;  // a protocol code

}  // namespace usbids
