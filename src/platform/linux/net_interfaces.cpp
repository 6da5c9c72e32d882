// POSIX: interface addresses from getifaddrs.
#include "platform/net_interfaces.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {
namespace {

// Walks the list from getifaddrs and copies each IPv4 or IPv6 address with its mask into byte
// vectors. The copies are what let the list be freed before the caller uses the result.
std::vector<uint8_t> Bytes(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + size);
}

bool ReadAddress(const ifaddrs& entry, InterfaceAddress& out) {
  // An interface can be listed without an address, so both pointers are checked before either is
  // read.
  if (!entry.ifa_addr || !entry.ifa_netmask) return false;
  if (entry.ifa_addr->sa_family == AF_INET) {
    out.ip = Bytes(&reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr, 4);
    out.mask = Bytes(&reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask)->sin_addr, 4);
    return true;
  }
  if (entry.ifa_addr->sa_family == AF_INET6) {
    out.ip = Bytes(&reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr)->sin6_addr, 16);
    out.mask = Bytes(&reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask)->sin6_addr, 16);
    return true;
  }
  return false;
}

}  // namespace

// Results are appended to what addresses already holds; on failure it is left unchanged.
bool ListInterfaceAddresses(std::vector<InterfaceAddress>& addresses) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    InterfaceAddress address;
    if (ReadAddress(*entry, address)) addresses.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return true;
}

}  // namespace platform
