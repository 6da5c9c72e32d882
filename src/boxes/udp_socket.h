// A UDP socket for the boxes' port 9000: bound to one local address, with deadline-bounded reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/socket_api.h"

namespace boxes {

using Clock = std::chrono::steady_clock;

struct Datagram {
  std::string bytes;
  std::string senderIp;  // text form of the sender's IPv4 address
  uint16_t senderPort = 0;
};

class UdpSocket {
 public:
  // A socket bound to localIp (an IPv4 literal; empty for any address) and a port the system picks,
  // with broadcast sends allowed, or why it cannot be opened or bound.
  static platform::Result<UdpSocket> Open(const std::string& localIp);

  UdpSocket(UdpSocket&&) noexcept = default;
  UdpSocket& operator=(UdpSocket&&) = delete;

  // Sends bytes as one datagram.
  platform::Error SendTo(const std::string& ip, uint16_t port, std::string_view bytes);
  // Waits for one datagram until deadline, cut to capacity bytes. A set stop flag ends the wait
  // within a tenth of a second with kPeerClosed ("use of closed network connection", as Go words
  // a read on a closed socket); the deadline ends it with kTimeout; any other failure is the
  // system's.
  platform::Result<Datagram> ReceiveFrom(size_t capacity, Clock::time_point deadline, const std::atomic<bool>* stop = nullptr);
  // "ip:port" of the bound address.
  std::string LocalAddress() const;
  uint16_t LocalPort() const;

 private:
  explicit UdpSocket(platform::OwnedSocket socket) : socket_(std::move(socket)) {}
  platform::OwnedSocket socket_;
};

}  // namespace boxes
