// The machine's IPv4 networks, each with the broadcast address that discovery sends to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net_interfaces.h"

namespace boxes {

using Ipv4Bytes = std::array<uint8_t, 4>;

struct Iface {
  Ipv4Bytes broadcastIpv4{};
  platform::InterfaceAddress address;  // the local address on that network and its mask
};

// Every interface address that has an IPv4 form, loopback and interfaces that are down included;
// empty when the interfaces cannot be listed.
std::vector<Iface> GetIfaceList();

// The broadcast address of the network: each IPv4 byte ORed with the complement of the mask byte
// at the same position. Nothing for an address without an IPv4 form (16-byte addresses count only
// when IPv4-mapped) or a mask that is neither 4 nor 16 bytes long.
std::optional<Ipv4Bytes> BroadcastIpv4(const platform::InterfaceAddress& network);

// The IPv4 form of an address: 4 bytes, or the last 4 of an IPv4-mapped 16-byte address.
std::optional<Ipv4Bytes> Ipv4Form(const std::vector<uint8_t>& ip);

std::string Ipv4Text(const Ipv4Bytes& ip);

}  // namespace boxes
