// Windows: interface addresses from GetAdaptersAddresses.
#include "platform/net_interfaces.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

namespace platform {
namespace {

// Sets bits from the high end of each byte, so the mask comes out in network order: 4 bytes with
// prefix 20 give ff ff f0 00. The second loop bound keeps an oversized prefix length from writing
// past the vector.
std::vector<uint8_t> MaskOfLength(size_t bytes, unsigned prefixLength) {
  std::vector<uint8_t> mask(bytes, 0);
  for (unsigned bit = 0; bit < prefixLength && bit < bytes * 8; ++bit) mask[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return mask;
}

// Fills out only when it returns true, with the address and mask of equal length, 4 or 16 bytes.
// Other families and entries without an address give false, and the caller skips them.
bool ReadAddress(const IP_ADAPTER_UNICAST_ADDRESS& unicast, InterfaceAddress& out) {
  const sockaddr* address = unicast.Address.lpSockaddr;
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    out.ip.assign(bytes, bytes + 4);
    out.mask = MaskOfLength(4, unicast.OnLinkPrefixLength);
    return true;
  }
  if (address->sa_family == AF_INET6) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    out.ip.assign(bytes, bytes + 16);
    out.mask = MaskOfLength(16, unicast.OnLinkPrefixLength);
    return true;
  }
  return false;
}

}  // namespace

bool ListInterfaceAddresses(std::vector<InterfaceAddress>& addresses) {
  // The list's size is not known beforehand; the documented way is to retry with the size asked for.
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // Starting from ERROR_BUFFER_OVERFLOW gets the loop its first pass. Each overflow leaves the
  // needed size in size for the next resize, and the attempt limit ends the loop if the list keeps
  // growing.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // No addresses at all counts as success, with nothing appended.
  if (result == ERROR_NO_DATA) return true;
  if (result != NO_ERROR) return false;
  // The adapter nodes and their addresses lie inside buffer, so it must stay untouched during the
  // walk; ReadAddress copies the bytes out.
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
      InterfaceAddress address;
      if (ReadAddress(*unicast, address)) addresses.push_back(std::move(address));
    }
  }
  return true;
}

}  // namespace platform
