// Local IPv4 networks and their broadcast addresses.
#include "boxes/ifaces.h"

namespace boxes {

// The length is checked before any byte is read. A 16-byte address must have ten zero bytes and
// then two 0xFF bytes before its last four are taken as IPv4.
std::optional<Ipv4Bytes> Ipv4Form(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return Ipv4Bytes{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() != 16) return std::nullopt;
  for (size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return std::nullopt;
  }
  if (ip[10] != 0xFF || ip[11] != 0xFF) return std::nullopt;
  return Ipv4Bytes{ip[12], ip[13], ip[14], ip[15]};
}

std::optional<Ipv4Bytes> BroadcastIpv4(const platform::InterfaceAddress& network) {
  const auto ip = Ipv4Form(network.ip);
  if (!ip) return std::nullopt;
  // A 16-byte mask belongs to the 16-byte form of the address; its IPv4 part is the last 4 bytes.
  const size_t maskOffset = network.mask.size() == 16 ? 12 : 0;
  // This must precede the loop, which reads four mask bytes from the offset.
  if (network.mask.size() != 4 && network.mask.size() != 16) return std::nullopt;
  Ipv4Bytes broadcast{};
  // The complement sets the host bits: address byte 20 with mask byte 240 gives 20 | 15 = 31. The
  // cast drops the upper bits that ~ produces after widening to int.
  for (size_t i = 0; i < 4; ++i) broadcast[i] = static_cast<uint8_t>((*ip)[i] | ~network.mask[maskOffset + i]);
  return broadcast;
}

std::vector<Iface> GetIfaceList() {
  std::vector<platform::InterfaceAddress> addresses;
  std::vector<Iface> list;
  if (!platform::ListInterfaceAddresses(addresses)) return list;
  for (auto& address : addresses) {
    // The broadcast is a separate value computed first, so moving the address afterwards does not
    // affect it.
    if (const auto broadcast = BroadcastIpv4(address)) list.push_back({*broadcast, std::move(address)});
  }
  return list;
}

std::string Ipv4Text(const Ipv4Bytes& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
}

}  // namespace boxes
