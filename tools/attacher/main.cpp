// attacher: carries one attached device's USB/IP traffic between the box connection and the
// virtual host controller's handle. The service starts it with 16 bytes on standard input: the
// driver handle, then the socket, each as 8 bytes least significant first, both valid here. It
// relays both ways until either side closes, then closes both and exits.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>

#include "platform/win32/handles.h"
#else
#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix/fd.h"
#endif

namespace {

#ifdef _WIN32
using Handle = HANDLE;
using Socket = SOCKET;

// closesocket refuses a socket its Winsock does not know (see Transfer); the handle still closes.
struct HandedSocketTraits {
  using Value = SOCKET;
  static Value Invalid() { return INVALID_SOCKET; }
  static bool IsValid(Value socket) { return socket != INVALID_SOCKET; }
  static void Close(Value socket) {
    if (closesocket(socket) == SOCKET_ERROR) CloseHandle(reinterpret_cast<HANDLE>(socket));
  }
};
using OwnedDevice = platform::OwnedHandle;
using OwnedSocket = platform::Owner<HandedSocketTraits>;

bool ReadStdin(uint8_t* data, size_t length) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (length > 0) {
    DWORD got = 0;
    if (!ReadFile(in, data, static_cast<DWORD>(length), &got, nullptr) || got == 0) return false;
    data += got;
    length -= got;
  }
  return true;
}

// Both handles are moved with ReadFile/WriteFile: the driver handle is opened for overlapped I/O,
// and a socket of the system's TCP provider is a file handle too. Winsock calls are avoided on
// the socket because a socket that reached this process by handle duplication is not in every
// Winsock's table of this process (Wine answers WSAENOTSOCK), while file I/O on it always works.
long Transfer(HANDLE handle, uint8_t* data, size_t length, bool writing) {
  const platform::OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.Valid()) return -1;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.Get();
  DWORD moved = 0;
  BOOL ok = writing ? WriteFile(handle, data, static_cast<DWORD>(length), &moved, &overlapped)
                    : ReadFile(handle, data, static_cast<DWORD>(length), &moved, &overlapped);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(handle, &overlapped, &moved, TRUE);
  return ok ? static_cast<long>(moved) : -1;
}

long DeviceTransfer(Handle device, uint8_t* data, size_t length, bool writing) {
  return Transfer(device, data, length, writing);
}

long SocketTransfer(Socket socket, uint8_t* data, size_t length, bool sending) {
  return Transfer(reinterpret_cast<HANDLE>(socket), data, length, sending);
}

// Ends the transfers still waiting in the other direction.
void Shut(Handle device, Socket socket) {
  CancelIoEx(device, nullptr);
  CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

// Winsock needs starting before closesocket.
void StartSockets() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}
#else
using Handle = int;
using Socket = int;
using OwnedDevice = platform::OwnedFd;
using OwnedSocket = platform::OwnedFd;

bool ReadStdin(uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t got = read(0, data, length);
    if (got <= 0) return false;
    data += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

long DeviceTransfer(Handle device, uint8_t* data, size_t length, bool writing) {
  return writing ? send(device, data, length, MSG_NOSIGNAL) : recv(device, data, length, 0);
}

long SocketTransfer(Socket socket, uint8_t* data, size_t length, bool sending) {
  return sending ? send(socket, data, length, MSG_NOSIGNAL) : recv(socket, data, length, 0);
}

void Shut(Handle device, Socket socket) {
  shutdown(device, SHUT_RDWR);
  shutdown(socket, SHUT_RDWR);
}

void StartSockets() {}
#endif

uint64_t Value(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// Copies until the source ends or a write fails, then wakes the other direction.
template <typename Read, typename Write>
void Pump(Read read, Write write, Handle device, Socket socket, std::atomic<bool>& done) {
  uint8_t buffer[64 * 1024];
  for (;;) {
    const long got = read(buffer, sizeof buffer);
    if (got <= 0) break;
    long sent = 0;
    while (sent < got) {
      const long n = write(buffer + sent, static_cast<size_t>(got - sent));
      if (n <= 0) {
        sent = -1;
        break;
      }
      sent += n;
    }
    if (sent < 0) break;
  }
  if (!done.exchange(true)) Shut(device, socket);
}

}  // namespace

int main() {
  StartSockets();
  uint8_t values[16];
  if (!ReadStdin(values, sizeof values)) {
    std::fprintf(stderr, "attacher: expected two handle values on standard input\n");
    return 2;
  }
  // Declared in this order, the device is closed first when main returns.
  const OwnedSocket ownedSocket((Socket)(intptr_t)Value(values + 8));
  const OwnedDevice ownedDevice((Handle)(intptr_t)Value(values));
  const Handle device = ownedDevice.Get();
  const Socket socket = ownedSocket.Get();
  std::atomic<bool> done{false};
  std::thread toBox([&] {
    Pump([&](uint8_t* b, size_t n) { return DeviceTransfer(device, b, n, false); },
         [&](uint8_t* b, size_t n) { return SocketTransfer(socket, b, n, true); }, device, socket, done);
  });
  Pump([&](uint8_t* b, size_t n) { return SocketTransfer(socket, b, n, false); },
       [&](uint8_t* b, size_t n) { return DeviceTransfer(device, b, n, true); }, device, socket, done);
  toBox.join();
  return 0;
}
