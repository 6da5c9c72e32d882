// attacher: carries one attached device's USB/IP traffic between the box connection and the
// virtual host controller's handle. The service starts it with 16 bytes on standard input: the
// driver handle, then the socket, each as 8 bytes least significant first, both valid here. It
// relays both ways until either side closes, then closes both and exits. The exit status says which
// side ended it and how (platform::AttacherStatus): 0 the driver side, 10 the box closed, 11 the box
// connection failed, 12 it timed out; 2 when the handle values did not arrive.
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "attacher/relay.h"
#include "platform/attacher_status.h"
#ifdef _WIN32
#include "platform/win32/handles.h"
#else
#include <unistd.h>

#include "platform/linux/fd.h"
#endif

namespace {

#ifdef _WIN32
// closesocket refuses a socket its Winsock does not know (the relay says why it never asks
// Winsock); the handle still closes.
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

// Winsock needs starting before closesocket.
void StartSockets() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}
#else
using OwnedDevice = platform::OwnedFd;
using OwnedSocket = platform::OwnedFd;

bool ReadStdin(uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t got = read(0, data, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

void StartSockets() {}
#endif

uint64_t Value(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

int main() {
  StartSockets();
  uint8_t values[16];
  if (!ReadStdin(values, sizeof values)) {
    std::fprintf(stderr, "attacher: expected two handle values on standard input\n");
    return static_cast<int>(platform::AttacherStatus::kNoHandles);
  }
  // Declared in this order, the device is closed first when main returns.
  const OwnedSocket ownedSocket((attacher::Socket)(intptr_t)Value(values + 8));
  const OwnedDevice ownedDevice((attacher::Handle)(intptr_t)Value(values));
  return static_cast<int>(attacher::Relay(ownedDevice.Get(), ownedSocket.Get()));
}
