// Blocking TCP client connections with deadlines: the one connect and the one exact transfer that
// the device list and the native client share on a box's control port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/error.h"
#include "platform/resolve.h"
#include "platform/socket_api.h"

namespace platform {

using SteadyClock = std::chrono::steady_clock;
constexpr SteadyClock::time_point kNoDeadline = SteadyClock::time_point::max();

// A deadline timeout from now; none for a timeout of zero or less.
SteadyClock::time_point DeadlineAfter(std::chrono::nanoseconds timeout);

// The limits of one transfer: each wait for the socket to be ready, and the whole transfer.
struct IoBounds {
  std::chrono::milliseconds eachWait = std::chrono::milliseconds::max();
  SteadyClock::time_point deadline = kNoDeadline;
};

// Sets a fresh socket's options before it connects.
using SocketSetup = std::function<void(SocketHandle)>;

// Connects to the addresses in order until one accepts, each on a fresh socket kept from child
// processes and prepared by setup. One deadline covers all attempts. The socket comes back in
// blocking mode. On failure the last attempt's error, named by its kind (kRefused, kUnreachable,
// kTimeout as "i/o timeout", ...) and worded by the system, without a call for the caller to add.
Result<OwnedSocket> ConnectTcp(const std::vector<TcpAddress>& addresses, SteadyClock::time_point deadline,
                               const SocketSetup& setup = {});

// Looks host:port up and connects, both within the deadline; a failed lookup is kLookup or kTimeout.
Result<OwnedSocket> ConnectTcp(const std::string& host, const std::string& port, SteadyClock::time_point deadline,
                               const SocketSetup& setup = {});

// Receives exactly length bytes. The stream's end is kPeerClosed ("EOF") before the first byte and
// kTruncated ("unexpected EOF") after it; a wait or the deadline passing is kTimeout ("i/o
// timeout"). However fast bytes arrive, the deadline holds.
Error ReceiveExact(SocketHandle socket, uint8_t* data, size_t length, const IoBounds& bounds);
// Sends exactly length bytes under the same limits.
Error SendExact(SocketHandle socket, const uint8_t* data, size_t length, const IoBounds& bounds);

}  // namespace platform
