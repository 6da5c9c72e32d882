// Linux: USB notices from the kernel's device events on a NETLINK_KOBJECT_UEVENT socket.
#include "platform/usb_notifications.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/error.h"
#include "platform/linux/fd.h"

namespace platform {
namespace {

constexpr unsigned kKernelEventGroup = 1;

// On failure returns an invalid owner and puts the reason in problem, which is otherwise left
// untouched.
OwnedFd OpenUeventSocket(std::string& problem) {
  OwnedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
  if (!fd.Valid()) {
    problem = Error::System("socket", "NETLINK_KOBJECT_UEVENT", errno).Text();
    return fd;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Without a group the socket would receive no broadcast events. The port id stays 0, so the
  // kernel assigns one.
  address.nl_groups = kKernelEventGroup;
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    problem = Error::System("bind", "uevent group", errno).Text();
    return OwnedFd();
  }
  return fd;
}

}  // namespace

int RunUsbNotificationLoop(const UsbNoticeHandlers& handlers) {
  std::string problem;
  const OwnedFd fd = OpenUeventSocket(problem);
  // Called once, on failure too, with an empty text for success. The socket is bound by then, so
  // events arriving during the call wait in its queue.
  if (handlers.started) handlers.started(problem);
  if (!fd.Valid()) return 0;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd.Get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;  // ENOBUFS: events were lost, go on
    if (n < 0) break;
    // The length is passed along because an event holds several NUL-terminated strings. The view
    // points into the reused buffer and is valid only during the call.
    if (handlers.kernelEvent) handlers.kernelEvent(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  return 0;
}

}  // namespace platform
