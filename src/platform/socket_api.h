// The BSD socket calls, from the header each platform keeps them in, and the few calls that
// differ: closing, the last error, readiness waits, keep-alive values and I/O time-outs.
#pragma once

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

// A socket that is not inherited by child processes (only the attacher gets the ones meant for it).
SocketHandle OpenSocket(int family, int type, int protocol);
// Keeps a socket that another library opened (Asio opens its own, inheritable ones) from child
// processes.
Error KeepFromChildren(SocketHandle socket);
void CloseSocket(SocketHandle socket);

struct SocketTraits {
  using Value = SocketHandle;
  static constexpr SocketHandle Invalid() { return kInvalidSocket; }
  static constexpr bool IsValid(SocketHandle socket) { return socket != kInvalidSocket; }
  static void Close(SocketHandle socket) { CloseSocket(socket); }
};
// Owns a socket from the moment it exists, so that no path out of a call leaks it.
using OwnedSocket = Owner<SocketTraits>;

int LastSocketError();

// Switches a socket between non-blocking (a connect that returns at once) and blocking mode.
Error SetNonBlocking(SocketHandle socket, bool on);
// Whether a connect's error number means the attempt goes on in the background.
bool ConnectInProgress(int code);
// Waits at most milliseconds for a background connect to end, either way: positive when it ended,
// 0 on time-out, negative on error. (Winsock reports a failed connect as an exception, not as
// writable.)
int WaitConnectEnded(SocketHandle socket, int milliseconds);
// The error a background connect ended with (SO_ERROR): 0 when it connected.
int PendingSocketError(SocketHandle socket);

// The resolver's message for a getaddrinfo result.
std::string ResolverErrorText(int code);

// Waits until the socket can be read (kReceive) or written (kSend), at most seconds. Returns
// select's result: positive when ready, 0 on time-out, negative on error.
int WaitReady(SocketHandle socket, IoDirection direction, int seconds);
// The same in milliseconds, for waits that poll a stop flag between slices.
int WaitReadyMs(SocketHandle socket, IoDirection direction, int milliseconds);

// Keep-alive on, with the idle time before the first probe and the interval between probes.
Error SetKeepAliveValues(SocketHandle socket, uint32_t idleMs, uint32_t intervalMs);
// Ends the connection when data sent on it goes unacknowledged for this many seconds, which
// keep-alive alone never does while data is outstanding.
Error SetUnacknowledgedLimit(SocketHandle socket, uint32_t seconds);

// Receive or send time-out of value seconds.
Error SetIoTimeout(SocketHandle socket, IoDirection direction, uint32_t value);

// Sends or receives once; the result is what send/recv gave.
long SendOnce(SocketHandle socket, const uint8_t* data, size_t length);
long ReceiveOnce(SocketHandle socket, uint8_t* data, size_t length);

// Receives one IPv4 datagram and its sender. A datagram longer than length is cut to length on
// every platform (Winsock fills the buffer and then reports an error). Returns the bytes kept, or
// a negative value with the reason in LastSocketError().
long ReceiveDatagram(SocketHandle socket, char* data, size_t length, sockaddr_in& sender);

}  // namespace platform
