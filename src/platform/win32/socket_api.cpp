// Win32: socket helpers over Winsock 2.
#include "platform/socket_api.h"

#include <mstcpip.h>

#include "platform/win32/win_error.h"

namespace platform {

namespace {

// Go's wording for a wait that ran out, which the callers pass on.
Error WaitTimedOut() { return Error::Bare(ErrorKind::kTimeout, "i/o timeout"); }

// A select result: ready, out of time, or the wait's own failure.
Error ReadinessOf(int selected) {
  // select returns the number of ready sockets, 0 when the limit passed, and SOCKET_ERROR (-1) on
  // failure. The failure gets a kind of its own, so callers can tell a broken wait from one that
  // merely ran out.
  if (selected > 0) return {};
  if (selected == 0) return WaitTimedOut();
  return Error::System(kReadyWaitCall, "", ::WSAGetLastError()).As(ErrorKind::kWaitFailed);
}

}  // namespace

Result<OwnedSocket> OpenSocket(int family, int type, int protocol) {
  // Not inheritable: the attacher receives the one socket meant for it by duplication.
  OwnedSocket socket(::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket.Valid()) return Error::System("socket", "", ::WSAGetLastError());
  return socket;
}
Error KeepFromChildren(SocketHandle socket) {
  // A socket of the system's TCP provider is a kernel handle, and its inherit flag is the handle's.
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0)) {
    return Error::System("SetHandleInformation", "", static_cast<int>(GetLastError()));
  }
  return {};
}
void CloseSocket(SocketHandle socket) { ::closesocket(socket); }
int LastSocketError() { return ::WSAGetLastError(); }
// On Windows the resolver's codes are Winsock error codes, so the system's message text serves for
// them too.
std::string ResolverErrorText(int code) { return SystemErrorText(code); }
// The cast selects the overload that takes a DWORD. With a plain int the call would resolve to
// this function again and recurse without end.
std::string SystemErrorText(int code) { return platform::SystemErrorText(static_cast<DWORD>(code)); }

// Takes both Winsock and plain Win32 codes, because overlapped socket operations can end with the
// latter: a reset connection may show up as ERROR_NETNAME_DELETED instead of WSAECONNRESET. Codes
// not listed become kSystem.
ErrorKind KindOfSystemError(int code) {
  switch (code) {
    case WSAETIMEDOUT:
    case ERROR_TIMEOUT:
      return ErrorKind::kTimeout;
    case WSAECONNREFUSED:
    case ERROR_CONNECTION_REFUSED:
      return ErrorKind::kRefused;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case ERROR_NETNAME_DELETED:
      return ErrorKind::kReset;
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
      return ErrorKind::kUnreachable;
    default:
      return ErrorKind::kSystem;
  }
}

Error SetNonBlocking(SocketHandle socket, bool on) {
  u_long mode = on ? 1 : 0;
  if (::ioctlsocket(socket, FIONBIO, &mode) != 0) return Error::System("ioctlsocket", "", ::WSAGetLastError());
  return {};
}

// Winsock answers a non-blocking connect that is still under way with WSAEWOULDBLOCK, where POSIX
// systems use EINPROGRESS.
bool ConnectInProgress(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }

// Success here means only that the attempt is over, not that it connected; PendingSocketError then
// tells which. Winsock reports a failed connect in the except set and not in the write set, so
// without the failed set a refused connection would look like a timeout.
Error WaitConnectEnded(SocketHandle socket, int milliseconds) {
  fd_set written;
  fd_set failed;
  FD_ZERO(&written);
  FD_ZERO(&failed);
  FD_SET(socket, &written);
  FD_SET(socket, &failed);
  // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  return ReadinessOf(::select(0, nullptr, &written, &failed, &limit));
}

// Reads the outcome of a connect through SO_ERROR, where 0 means no error is pending. The error is
// labelled "connect" because that is the operation that failed, even though getsockopt delivers
// it.
Error PendingSocketError(SocketHandle socket) {
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return Error::System("connect", "", ::WSAGetLastError());
  }
  if (error != 0) return Error::System("connect", "", error);
  return {};
}

Error WaitReadyMs(SocketHandle socket, IoDirection direction, int milliseconds) {
  const bool forWrite = direction == IoDirection::kSend;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket, &set);
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  // Winsock ignores the first argument, which is there for Berkeley compatibility. Only the set
  // for the wanted direction is passed, so readiness in the other one does not end the wait.
  return ReadinessOf(::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &limit));
}

Error SetKeepAliveValues(SocketHandle socket, uint32_t idleMs, uint32_t intervalMs) {
  // The leading 1 turns keep-alive on; both times are in milliseconds, unlike the seconds that
  // SetUnacknowledgedLimit takes.
  tcp_keepalive values{1, idleMs, intervalMs};
  DWORD returned = 0;
  if (::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return Error::System("WSAIoctl", "", ::WSAGetLastError());
  }
  return {};
}

Error SetUnacknowledgedLimit(SocketHandle socket, uint32_t seconds) {
  // TCP_MAXRT of ws2ipdef.h, which the MinGW headers lack: a DWORD of seconds.
  constexpr int kTcpMaxRt = 5;
  const DWORD value = seconds;
  const int result = ::setsockopt(socket, IPPROTO_TCP, kTcpMaxRt, reinterpret_cast<const char*>(&value), sizeof value);
  if (result != 0) return Error::System("setsockopt", "", ::WSAGetLastError());
  return {};
}

// The value is in seconds: 30 is stored as {30000, 0}. Zero means no time limit to Winsock, so
// such a call blocks until it completes.
Error SetIoTimeout(SocketHandle socket, IoDirection direction, uint32_t value) {
  const bool forReceive = direction == IoDirection::kReceive;
  // Winsock reads a DWORD of milliseconds; the 8-byte value is that count and a zero.
  const uint32_t option[2] = {value * 1000, 0};
  const int result = ::setsockopt(socket, SOL_SOCKET, forReceive ? SO_RCVTIMEO : SO_SNDTIMEO,
                                  reinterpret_cast<const char*>(option), sizeof option);
  if (result != 0) return Error::System("setsockopt", "", ::WSAGetLastError());
  return {};
}

// One send call, which may take fewer bytes than given; the caller has to send the rest from the
// returned count on. Winsock takes an int, so length must fit in one.
Result<size_t> SendOnce(SocketHandle socket, const uint8_t* data, size_t length) {
  const int sent = ::send(socket, reinterpret_cast<const char*>(data), static_cast<int>(length), 0);
  if (sent < 0) return Error::System("send", "", ::WSAGetLastError());
  return static_cast<size_t>(sent);
}

// On a stream socket, 0 for a non-empty buffer means the peer has closed its sending side, and is
// returned as a success, not an error.
Result<size_t> ReceiveOnce(SocketHandle socket, uint8_t* data, size_t length) {
  const int received = ::recv(socket, reinterpret_cast<char*>(data), static_cast<int>(length), 0);
  if (received < 0) return Error::System("recv", "", ::WSAGetLastError());
  return static_cast<size_t>(received);
}

Result<size_t> ReceiveDatagram(SocketHandle socket, char* data, size_t length, sockaddr_in& sender) {
  int senderLength = sizeof sender;
  const int received = ::recvfrom(socket, data, static_cast<int>(length), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (received >= 0) return static_cast<size_t>(received);
  const int code = ::WSAGetLastError();
  // The datagram was longer than the buffer: Winsock has filled the buffer and dropped the rest.
  // Returning length makes this a cut-off success, as recvfrom does on POSIX systems, so a result
  // equal to length may stand for a truncated datagram.
  if (code == WSAEMSGSIZE) return length;
  return Error::System("recvfrom", "", code);
}

}  // namespace platform
