// POSIX: socket helpers over BSD sockets.
#include "platform/socket_api.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Go's wording for a wait that ran out, which the callers pass on.
Error WaitTimedOut() { return Error::Bare(ErrorKind::kTimeout, "i/o timeout"); }

// A poll result: ready, out of time, or the wait's own failure.
Error ReadinessOf(int polled) {
  // A positive result also covers an error or hang-up on the socket, so ready means that the next
  // call will not block, not that it will succeed.
  if (polled > 0) return {};
  if (polled == 0) return WaitTimedOut();
  // The kind sets a wait that failed apart from one that ran out, which is kTimeout.
  return Error::System(kReadyWaitCall, "", errno).As(ErrorKind::kWaitFailed);
}

}  // namespace

// SOCK_CLOEXEC takes effect as the descriptor is created, so a program started by another thread
// at that moment cannot inherit it.
Result<OwnedSocket> OpenSocket(int family, int type, int protocol) {
  OwnedSocket socket(::socket(family, type | SOCK_CLOEXEC, protocol));
  if (!socket.Valid()) return Error::System("socket", "", errno);
  return socket;
}
// Does for an existing descriptor what OpenSocket does at creation. The flags are read first so
// that the others survive.
Error KeepFromChildren(SocketHandle socket) {
  const int flags = ::fcntl(socket, F_GETFD);
  if (flags < 0 || ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC) < 0) return Error::System("fcntl", "", errno);
  return {};
}
void CloseSocket(SocketHandle socket) { ::close(socket); }
// Must be read straight after the failed call, since a later one may overwrite errno.
int LastSocketError() { return errno; }
// Resolver codes are numbered apart from errno values, so SystemErrorText would give the wrong
// text for them.
std::string ResolverErrorText(int code) { return ::gai_strerror(code); }
std::string SystemErrorText(int code) { return std::strerror(code); }

ErrorKind KindOfSystemError(int code) {
  switch (code) {
    case ETIMEDOUT:
    // A blocking call that outlasts the limit from SetIoTimeout fails with EAGAIN, hence a timeout
    // here.
    case EAGAIN:
      return ErrorKind::kTimeout;
    case ECONNREFUSED:
      return ErrorKind::kRefused;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
      return ErrorKind::kReset;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return ErrorKind::kUnreachable;
    default:
      return ErrorKind::kSystem;
  }
}

Error SetNonBlocking(SocketHandle socket, bool on) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0)
    return Error::System("fcntl", "", errno);
  return {};
}

// A connect interrupted by a signal goes on in the background just like a non-blocking one, so
// both codes mean waiting for the end rather than calling connect again.
bool ConnectInProgress(int code) { return code == EINPROGRESS || code == EINTR; }

// A socket turns writable when its connect ends, whether it succeeded or failed;
// PendingSocketError then tells which.
Error WaitConnectEnded(SocketHandle socket, int milliseconds) { return WaitReadyMs(socket, IoDirection::kSend, milliseconds); }

// Reading SO_ERROR also clears it, so the outcome of a connect can be fetched only once: a second
// call would report success.
Error PendingSocketError(SocketHandle socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Error::System("connect", "", errno);
  if (error != 0) return Error::System("connect", "", error);
  return {};
}

// Zero milliseconds only checks the present state, and a negative value waits without limit.
Error WaitReadyMs(SocketHandle socket, IoDirection direction, int milliseconds) {
  const bool forWrite = direction == IoDirection::kSend;
  pollfd entry{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int result;
  do {
    result = ::poll(&entry, 1, milliseconds);
  } while (result < 0 && errno == EINTR);
  return ReadinessOf(result);
}

// The options are set in turn, so after a failure the earlier ones stay in force. The number of
// probes is left at the system's setting.
Error SetKeepAliveValues(SocketHandle socket, uint32_t idleMs, uint32_t intervalMs) {
  const int on = 1;
  // TCP counts these in whole seconds; less than one second is not allowed.
  const int idle = static_cast<int>(idleMs / 1000 > 0 ? idleMs / 1000 : 1);
  // Fractions are dropped: 2500 ms becomes 2 s, while 400 ms would give 0 and is raised to 1 s.
  const int interval = static_cast<int>(intervalMs / 1000 > 0 ? intervalMs / 1000 : 1);
  if (::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
    return Error::System("setsockopt", "", errno);
  }
  return {};
}

Error SetUnacknowledgedLimit(SocketHandle socket, uint32_t seconds) {
  // Unlike the keep-alive options, this one counts in milliseconds: 30 s is passed as 30000.
  const unsigned int ms = seconds * 1000u;
  if (::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) != 0) return Error::System("setsockopt", "", errno);
  return {};
}

// The value is in whole seconds, and 0 removes the limit so that calls block until done.
Error SetIoTimeout(SocketHandle socket, IoDirection direction, uint32_t value) {
  const bool forReceive = direction == IoDirection::kReceive;
  const timeval limit{static_cast<time_t>(value), 0};
  if (::setsockopt(socket, SOL_SOCKET, forReceive ? SO_RCVTIMEO : SO_SNDTIMEO, &limit, sizeof limit) != 0)
    return Error::System("setsockopt", "", errno);
  return {};
}

// May take fewer bytes than length; the caller sends the rest. MSG_NOSIGNAL turns a closed
// connection into EPIPE instead of a SIGPIPE.
Result<size_t> SendOnce(SocketHandle socket, const uint8_t* data, size_t length) {
  const ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL);
  if (sent < 0) return Error::System("send", "", errno);
  return static_cast<size_t>(sent);
}

// On a stream, 0 for a non-zero length means that the peer has ended its sending, not a failure.
Result<size_t> ReceiveOnce(SocketHandle socket, uint8_t* data, size_t length) {
  const ssize_t received = ::recv(socket, data, length, 0);
  if (received < 0) return Error::System("recv", "", errno);
  return static_cast<size_t>(received);
}

// Each call takes one datagram; whatever exceeds length is cut off and lost.
Result<size_t> ReceiveDatagram(SocketHandle socket, char* data, size_t length, sockaddr_in& sender) {
  socklen_t senderLength = sizeof sender;
  const ssize_t received = ::recvfrom(socket, data, length, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (received < 0) return Error::System("recvfrom", "", errno);
  return static_cast<size_t>(received);
}

}  // namespace platform
