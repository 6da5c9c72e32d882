// Win32: socket helpers over Winsock 2.
#include "platform/socket_api.h"

#include <mstcpip.h>

#include "platform/win32/win_error.h"

namespace platform {

SocketHandle OpenSocket(int family, int type, int protocol) {
  // Not inheritable: the attacher receives the one socket meant for it by duplication.
  return ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
int KeepFromChildren(SocketHandle socket) {
  // A socket of the system's TCP provider is a kernel handle, and its inherit flag is the handle's.
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0)) {
    return static_cast<int>(GetLastError());
  }
  return 0;
}
void CloseSocket(SocketHandle socket) { ::closesocket(socket); }
int LastSocketError() { return ::WSAGetLastError(); }
std::string ResolverErrorText(int code) { return SystemErrorText(code); }
std::string SystemErrorText(int code) { return platform::SystemErrorText(static_cast<DWORD>(code)); }

int WaitReady(SocketHandle socket, IoDirection direction, int seconds) {
  return WaitReadyMs(socket, direction, seconds * 1000);
}

int WaitReadyMs(SocketHandle socket, IoDirection direction, int milliseconds) {
  const bool forWrite = direction == IoDirection::kSend;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket, &set);
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  return ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &limit);
}

int SetKeepAliveValues(SocketHandle socket, uint32_t idleMs, uint32_t intervalMs) {
  tcp_keepalive values{1, idleMs, intervalMs};
  DWORD returned = 0;
  if (::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return ::WSAGetLastError();
  }
  return 0;
}

int SetUnacknowledgedLimit(SocketHandle socket, uint32_t seconds) {
  // TCP_MAXRT of ws2ipdef.h, which the MinGW headers lack: a DWORD of seconds.
  constexpr int kTcpMaxRt = 5;
  const DWORD value = seconds;
  const int result = ::setsockopt(socket, IPPROTO_TCP, kTcpMaxRt, reinterpret_cast<const char*>(&value), sizeof value);
  return result == 0 ? 0 : ::WSAGetLastError();
}

int SetIoTimeout(SocketHandle socket, IoDirection direction, uint32_t value) {
  const bool forReceive = direction == IoDirection::kReceive;
  // Winsock reads a DWORD of milliseconds; the 8-byte value is that count and a zero.
  const uint32_t option[2] = {value * 1000, 0};
  const int result = ::setsockopt(socket, SOL_SOCKET, forReceive ? SO_RCVTIMEO : SO_SNDTIMEO,
                                  reinterpret_cast<const char*>(option), sizeof option);
  return result == 0 ? 0 : ::WSAGetLastError();
}

long SendOnce(SocketHandle socket, const uint8_t* data, size_t length) {
  return ::send(socket, reinterpret_cast<const char*>(data), static_cast<int>(length), 0);
}

long ReceiveOnce(SocketHandle socket, uint8_t* data, size_t length) {
  return ::recv(socket, reinterpret_cast<char*>(data), static_cast<int>(length), 0);
}

long ReceiveDatagram(SocketHandle socket, char* data, size_t length, sockaddr_in& sender) {
  int senderLength = sizeof sender;
  const int received =
      ::recvfrom(socket, data, static_cast<int>(length), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (received < 0 && ::WSAGetLastError() == WSAEMSGSIZE) return static_cast<long>(length);
  return received;
}

}  // namespace platform
