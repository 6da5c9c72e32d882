// A UDP socket over the platform's BSD socket calls.
#include "boxes/udp_socket.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace boxes {

using platform::Error;
namespace {

// Opens a bound IPv4 UDP socket, sends single datagrams and waits for incoming ones up to a
// deadline. Open moves the system's socket into a UdpSocket, whose methods then work on it.
// Failures come back as error values that name the local address. A wait given a stop flag is cut
// into short slices, so another thread can end it by setting the flag.
constexpr int kStopPollMs = 100;

bool ToSockaddr(const std::string& ip, uint16_t port, sockaddr_in& address) {
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (ip.empty()) return true;
  return ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) == 1;
}

std::string IpText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

// A failed wait or read, named as Go's net package names it ("read udp 10.0.0.1:50000: ..."), with
// the kind of the system's error number.
Error ReadFailed(const Error& failure, const std::string& localAddress) {
  return Error::System("", "", failure.Code()).Within("read udp", localAddress);
}

}  // namespace

platform::Result<UdpSocket> UdpSocket::Open(const std::string& localIp) {
  sockaddr_in local;
  if (!ToSockaddr(localIp, 0, local)) {
    return Error::Reason("listen udp", localIp + ":0", "invalid address", platform::ErrorKind::kUnsupported);
  }
  platform::Result<platform::OwnedSocket> opened = platform::OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (!opened) return opened.Failure();
  // Read before the move below, after which opened no longer owns the socket.
  const platform::SocketHandle handle = opened->Get();
  UdpSocket socket{std::move(*opened)};
  // Broadcast is allowed on every socket, as the discovery sender needs it.
  const int on = 1;
  ::setsockopt(handle, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
  if (::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return Error::System("bind", "", platform::LastSocketError()).Within("listen udp", localIp + ":0");
  }
  return socket;
}

Error UdpSocket::SendTo(const std::string& ip, uint16_t port, std::string_view bytes) {
  sockaddr_in remote;
  // ToSockaddr accepts empty text for binding, but a send needs a real receiver, so it is refused
  // here.
  if (!ToSockaddr(ip, port, remote) || ip.empty()) {
    return Error::Reason("write udp", LocalAddress() + "->" + ip, "invalid address", platform::ErrorKind::kUnsupported);
  }
  const auto sent = ::sendto(socket_.Get(), bytes.data(), static_cast<int>(bytes.size()), 0,
                             reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
  if (sent < 0) {
    return Error::System("", "", platform::LastSocketError())
        .Within("write udp", LocalAddress() + "->" + ip + ":" + std::to_string(port));
  }
  return {};
}

platform::Result<Datagram> UdpSocket::ReceiveFrom(size_t capacity, Clock::time_point deadline, const std::atomic<bool>* stop) {
  for (;;) {
    if (stop && stop->load()) {
      return Error::Reason("read udp", LocalAddress(), "use of closed network connection", platform::ErrorKind::kPeerClosed);
    }
    // Rounded up: with 0.4 ms left this gives 1, where rounding down would give 0 and report a
    // timeout before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Error::Reason("read udp", LocalAddress(), "i/o timeout", platform::ErrorKind::kTimeout);
    // With a flag, 250 ms left is waited as about 100, 100 and 50 ms, the flag being checked
    // before each slice; without one, a single wait covers it all.
    const int slice = static_cast<int>(stop ? std::min<long long>(left, kStopPollMs) : left);
    const Error waited = platform::WaitReadyMs(socket_.Get(), platform::IoDirection::kReceive, slice);
    // An Error tests true when it holds a failure, so this leaves the loop once the socket is
    // readable. A timeout only ends the slice, and the loop's start then decides whether the
    // deadline has passed.
    if (!waited) break;
    if (!waited.Is(platform::ErrorKind::kTimeout)) return ReadFailed(waited, LocalAddress());
  }
  std::vector<char> buffer(capacity);
  sockaddr_in sender{};
  const platform::Result<size_t> received = platform::ReceiveDatagram(socket_.Get(), buffer.data(), buffer.size(), sender);
  if (!received) return ReadFailed(received.Failure(), LocalAddress());
  return Datagram{std::string(buffer.data(), *received), IpText(sender), ntohs(sender.sin_port)};
}

// Asks the system, since Open binds to port 0 and the port picked is not stored; 0 means the query
// failed.
uint16_t UdpSocket::LocalPort() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

std::string UdpSocket::LocalAddress() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return "?";
  return IpText(local) + ":" + std::to_string(ntohs(local.sin_port));
}

}  // namespace boxes
