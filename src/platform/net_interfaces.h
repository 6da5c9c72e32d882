// The machine's network interface addresses with their masks.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// One address of one interface: 4 bytes for IPv4, 16 for IPv6; the mask has the same length.
struct InterfaceAddress {
  std::vector<uint8_t> ip;
  std::vector<uint8_t> mask;
};

// Every address of every interface, in the order the system lists them, whatever the interface's
// state or kind. False when the interfaces cannot be listed at all.
bool ListInterfaceAddresses(std::vector<InterfaceAddress>& addresses);

}  // namespace platform
