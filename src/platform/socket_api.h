// The BSD socket calls, from the header each platform keeps them in, and the few calls that
// differ: closing, the last error, readiness waits, keep-alive values and I/O time-outs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/io_direction.h"
#include "platform/owner.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace platform {

#ifdef _WIN32
using SocketHandle = SOCKET;
constexpr SocketHandle kInvalidSocket = INVALID_SOCKET;
#else
using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;
#endif

void CloseSocket(SocketHandle socket);

struct SocketTraits {
  using Value = SocketHandle;
  static constexpr SocketHandle Invalid() { return kInvalidSocket; }
  static constexpr bool IsValid(SocketHandle socket) { return socket != kInvalidSocket; }
  static void Close(SocketHandle socket) { CloseSocket(socket); }
};
// Owns a socket from the moment it exists, so that no path out of a call leaks it.
using OwnedSocket = Owner<SocketTraits>;

// A socket that is not inherited by child processes (only the attacher gets the ones meant for it),
// or the failure of the call "socket".
Result<OwnedSocket> OpenSocket(int family, int type, int protocol);
// Keeps a socket that another library opened (Asio opens its own, inheritable ones) from child
// processes.
Error KeepFromChildren(SocketHandle socket);

// The error number of the last BSD socket call made directly (bind, connect, accept ...) on this
// thread, for Error::System.
int LastSocketError();

// Switches a socket between non-blocking (a connect that returns at once) and blocking mode.
Error SetNonBlocking(SocketHandle socket, bool on);
// Whether a connect's error number means the attempt goes on in the background.
bool ConnectInProgress(int code);

// The call a failed readiness wait is named after, on every platform (Linux waits with poll): the
// box connections' diagnostics tell such a failure as select's.
constexpr const char* kReadyWaitCall = "select";

// Waits at most milliseconds for a background connect to end, either way: no failure when it
// ended, kTimeout ("i/o timeout") when the time ran out first, kWaitFailed when the wait itself
// failed. (Winsock reports a failed connect as an exception, not as writable.)
Error WaitConnectEnded(SocketHandle socket, int milliseconds);
// How a background connect ended (SO_ERROR): no failure when it connected, else the failure of the
// call "connect".
Error PendingSocketError(SocketHandle socket);

// The resolver's message for a getaddrinfo result.
std::string ResolverErrorText(int code);

// Waits at most milliseconds until the socket can be read (kReceive) or written (kSend): no
// failure when it can, kTimeout ("i/o timeout") when the time ran out first, kWaitFailed when the
// wait itself failed.
Error WaitReadyMs(SocketHandle socket, IoDirection direction, int milliseconds);

// Keep-alive on, with the idle time before the first probe and the interval between probes.
Error SetKeepAliveValues(SocketHandle socket, uint32_t idleMs, uint32_t intervalMs);
// Ends the connection when data sent on it goes unacknowledged for this many seconds, which
// keep-alive alone never does while data is outstanding.
Error SetUnacknowledgedLimit(SocketHandle socket, uint32_t seconds);

// Receive or send time-out of value seconds.
Error SetIoTimeout(SocketHandle socket, IoDirection direction, uint32_t value);

// Sends or receives once: the bytes sent or received (0 received: the peer ended the stream), or
// the failure of the call "send" or "recv".
Result<size_t> SendOnce(SocketHandle socket, const uint8_t* data, size_t length);
Result<size_t> ReceiveOnce(SocketHandle socket, uint8_t* data, size_t length);

// Receives one IPv4 datagram and its sender. A datagram longer than length is cut to length on
// every platform (Winsock fills the buffer and then reports an error). Returns the bytes kept, or
// the failure of the call "recvfrom".
Result<size_t> ReceiveDatagram(SocketHandle socket, char* data, size_t length, sockaddr_in& sender);

}  // namespace platform
