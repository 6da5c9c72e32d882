// Id types the USB ID tables are keyed by.
#pragma once

#include <cstdint>

namespace gousb {

using ID = uint16_t;       // a vendor, product or interface id
using Class = uint8_t;     // a class or subclass code
using Protocol = uint8_t;  // a protocol code

}  // namespace gousb
