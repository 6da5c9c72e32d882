// Connect and exact transfers over non-blocking waits, the same on every platform.
#include "platform/tcp_client.h"

#include <algorithm>

namespace platform {
namespace {

// select takes an int of milliseconds; a longer wait is taken in slices of an hour.
constexpr int64_t kLongestSliceMs = 3600 * 1000;

int SliceUntil(SteadyClock::time_point end) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - SteadyClock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, kLongestSliceMs));
}

Error TimedOut() { return Error::Bare(ErrorKind::kTimeout, "i/o timeout"); }

SteadyClock::time_point WaitEnd(const IoBounds& bounds) {
  if (bounds.eachWait == std::chrono::milliseconds::max()) return bounds.deadline;
  return std::min(bounds.deadline, SteadyClock::now() + bounds.eachWait);
}

// The wait itself failed: the socket cannot be waited on, which no deadline changes.
Error WaitFailed() { return Error::Reason(kReadyWaitCall, "", SystemErrorText(LastSocketError()), ErrorKind::kWaitFailed); }

Error WaitReadyUntil(SocketHandle socket, IoDirection direction, SteadyClock::time_point end) {
  for (;;) {
    const int ready = WaitReadyMs(socket, direction, SliceUntil(end));
    if (ready > 0) return {};
    if (ready < 0) return WaitFailed();
    if (SteadyClock::now() >= end) return TimedOut();
  }
}

Error ConnectOne(SocketHandle socket, const TcpAddress& address, SteadyClock::time_point deadline) {
  if (Error blocking = SetNonBlocking(socket, true)) return blocking;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
    const int code = LastSocketError();
    if (!ConnectInProgress(code)) return Error::System("", "", code);
    for (;;) {
      const int ended = WaitConnectEnded(socket, SliceUntil(deadline));
      if (ended < 0) return WaitFailed();
      if (ended > 0) break;
      if (SteadyClock::now() >= deadline) return TimedOut();
    }
    if (const int failed = PendingSocketError(socket)) return Error::System("", "", failed);
  }
  // The socket may go to the driver or the attacher, which expect a blocking one.
  if (Error blocking = SetNonBlocking(socket, false)) return blocking;
  return {};
}

}  // namespace

SteadyClock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return kNoDeadline;
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout);
}

Result<OwnedSocket> ConnectTcp(const std::vector<TcpAddress>& addresses, SteadyClock::time_point deadline,
                               const SocketSetup& setup) {
  Error last = Error::Bare(ErrorKind::kLookup, "no such host");
  for (const auto& address : addresses) {
    OwnedSocket socket(OpenSocket(address.family, SOCK_STREAM, IPPROTO_TCP));
    if (!socket.Valid()) {
      last = Error::System("", "", LastSocketError());
      continue;
    }
    if (setup) setup(socket.Get());
    last = ConnectOne(socket.Get(), address, deadline);
    if (!last) return socket;
    if (last.Is(ErrorKind::kTimeout)) break;  // the deadline covers every attempt
  }
  return last;
}

Result<OwnedSocket> ConnectTcp(const std::string& host, const std::string& port, SteadyClock::time_point deadline,
                               const SocketSetup& setup) {
  const auto addresses = ResolveTcp(host, port, deadline);
  if (!addresses) return addresses.Failure();
  return ConnectTcp(*addresses, deadline, setup);
}

Error ReceiveExact(SocketHandle socket, uint8_t* data, size_t length, const IoBounds& bounds) {
  size_t done = 0;
  while (done < length) {
    if (SteadyClock::now() >= bounds.deadline) return TimedOut();  // however fast bytes arrive
    if (Error waited = WaitReadyUntil(socket, IoDirection::kReceive, WaitEnd(bounds))) return waited;
    const long got = ReceiveOnce(socket, data + done, length - done);
    if (got < 0) return Error::System("", "", LastSocketError());
    if (got == 0) {
      return done == 0 ? Error::Bare(ErrorKind::kPeerClosed, "EOF") : Error::Bare(ErrorKind::kTruncated, "unexpected EOF");
    }
    done += static_cast<size_t>(got);
  }
  return {};
}

Error SendExact(SocketHandle socket, const uint8_t* data, size_t length, const IoBounds& bounds) {
  size_t done = 0;
  while (done < length) {
    if (SteadyClock::now() >= bounds.deadline) return TimedOut();  // however fast bytes arrive
    if (Error waited = WaitReadyUntil(socket, IoDirection::kSend, WaitEnd(bounds))) return waited;
    const long sent = SendOnce(socket, data + done, length - done);
    if (sent <= 0) return Error::System("", "", LastSocketError());
    done += static_cast<size_t>(sent);
  }
  return {};
}

}  // namespace platform
