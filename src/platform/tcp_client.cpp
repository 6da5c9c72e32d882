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

// The system's failure without the call, which the callers name in Go's way ("dial tcp
// 10.0.0.2:17979: Connection refused").
Error WithoutCall(const Error& failure) { return Error::System("", "", failure.Code()); }

SteadyClock::time_point WaitEnd(const IoBounds& bounds) {
  if (bounds.eachWait == std::chrono::milliseconds::max()) return bounds.deadline;
  return std::min(bounds.deadline, SteadyClock::now() + bounds.eachWait);
}

// Waits in slices until the socket is ready or end passes. A failed wait (kWaitFailed) means the
// socket cannot be waited on, which no deadline changes.
Error WaitReadyUntil(SocketHandle socket, IoDirection direction, SteadyClock::time_point end) {
  for (;;) {
    Error waited = WaitReadyMs(socket, direction, SliceUntil(end));
    if (!waited.Is(ErrorKind::kTimeout) || SteadyClock::now() >= end) return waited;
  }
}

Error ConnectOne(SocketHandle socket, const TcpAddress& address, SteadyClock::time_point deadline) {
  if (Error blocking = SetNonBlocking(socket, true)) return blocking;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
    const int code = LastSocketError();
    if (!ConnectInProgress(code)) return Error::System("", "", code);
    for (;;) {
      Error waited = WaitConnectEnded(socket, SliceUntil(deadline));
      if (!waited) break;
      if (!waited.Is(ErrorKind::kTimeout) || SteadyClock::now() >= deadline) return waited;
    }
    if (const Error failed = PendingSocketError(socket)) return WithoutCall(failed);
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
    Result<OwnedSocket> socket = OpenSocket(address.family, SOCK_STREAM, IPPROTO_TCP);
    if (!socket) {
      last = WithoutCall(socket.Failure());
      continue;
    }
    if (setup) setup(socket->Get());
    last = ConnectOne(socket->Get(), address, deadline);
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
    const Result<size_t> got = ReceiveOnce(socket, data + done, length - done);
    if (!got) return WithoutCall(got.Failure());
    if (*got == 0) {
      return done == 0 ? Error::Bare(ErrorKind::kPeerClosed, "EOF") : Error::Bare(ErrorKind::kTruncated, "unexpected EOF");
    }
    done += *got;
  }
  return {};
}

Error SendExact(SocketHandle socket, const uint8_t* data, size_t length, const IoBounds& bounds) {
  size_t done = 0;
  while (done < length) {
    if (SteadyClock::now() >= bounds.deadline) return TimedOut();  // however fast bytes arrive
    if (Error waited = WaitReadyUntil(socket, IoDirection::kSend, WaitEnd(bounds))) return waited;
    const Result<size_t> sent = SendOnce(socket, data + done, length - done);
    if (!sent) return WithoutCall(sent.Failure());
    // send gives 0 for bytes it was handed only when it failed, with the reason in the last error.
    if (*sent == 0) return Error::System("", "", LastSocketError());
    done += *sent;
  }
  return {};
}

}  // namespace platform
