// POSIX: the driver emulator's Unix socket stands in for the control device.
#include "platform/control_device.h"
#include "platform/settings.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/fd.h"
#include "utils/byte_order.h"

namespace platform {
namespace {

// Carries driver requests over a Unix stream socket. OpenVhciDevice connects and hands the
// descriptor to a DriverHandle, and DeviceControl then sends one request on it and blocks until
// the reply has arrived. Frames carry no request number, so a reply is matched to its request only
// by order, and calls on one handle must not overlap.
constexpr uint32_t kErrorGeneral = 31;  // ERROR_GEN_FAILURE: the emulator went away mid-request

std::string SocketPath() {
  const PlatformSettings& settings = PlatformConfiguration();
  if (!settings.vhciSocket.empty()) return settings.vhciSocket;
  if (!settings.runtimeFolder.empty()) return settings.runtimeFolder + "/bramble-vhci.sock";
  return "/tmp/bramble-vhci.sock";
}

// A stream socket may take only part of the data, so the loop advances until nothing is left.
// MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by default end
// the process.
bool WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::recv(fd, data, length, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed the stream, so a frame cut short counts as a failure.
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void DriverTraits::Close(intptr_t value) { ::close(static_cast<int>(value)); }

// The emulator's socket gives no notes: it is there or not.
DriverHandle OpenVhciDevice(std::vector<std::string>&) {
  const std::string path = SocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL has to fit as well: with Linux's 108-byte sun_path the longest accepted
  // path is 107 bytes.
  if (path.size() >= sizeof address.sun_path) return DriverHandle();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return DriverHandle();
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return DriverHandle();  // no emulator: the driver is not installed
  }
  // Release gives up ownership, so fd's destructor does not close the descriptor the handle now
  // holds.
  return DriverHandle(fd.Release());
}

uint32_t DeviceControl(const DriverHandle& handle, uint32_t code, const void* input, uint32_t inputLength, void* output,
                       uint32_t outputCapacity, uint32_t* returned) {
  const int fd = static_cast<int>(handle.Get());
  // Three little-endian words (code, input length, output capacity) precede the input, so 4 input
  // bytes make a 16-byte request.
  std::vector<uint8_t> request(12 + inputLength);
  utils::PutLe32(request.data(), code);
  utils::PutLe32(request.data() + 4, inputLength);
  utils::PutLe32(request.data() + 8, outputCapacity);
  if (inputLength) std::memcpy(request.data() + 12, input, inputLength);
  uint8_t reply[8];
  if (!WriteAll(fd, request.data(), request.size()) || !ReadAll(fd, reply, sizeof reply)) return kErrorGeneral;
  const uint32_t error = utils::GetLe32(reply);
  const uint32_t length = utils::GetLe32(reply + 4);
  // Checked before the payload is read, because output has room for outputCapacity bytes only.
  if (length > outputCapacity) return kErrorGeneral;
  if (length && !ReadAll(fd, static_cast<uint8_t*>(output), length)) return kErrorGeneral;
  if (returned) *returned = length;
  // The emulator's own error number; any payload and *returned have been filled in even when it is
  // not zero.
  return error;
}

}  // namespace platform
