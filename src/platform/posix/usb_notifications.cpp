// Linux: USB notices from the kernel's device events on a NETLINK_KOBJECT_UEVENT socket.
#include "platform/usb_notifications.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "usbEvent/uevent.h"

namespace platform {
namespace {

constexpr unsigned kKernelEventGroup = 1;

// Returns the bound descriptor, which the caller must close, or -1 with problem filled in; problem
// is left untouched on success.
int OpenUeventSocket(std::string& problem) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) {
    problem = std::string("socket NETLINK_KOBJECT_UEVENT: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_nl address{};
  // nl_pid stays 0, which lets the kernel pick the socket's address.
  address.nl_family = AF_NETLINK;
  address.nl_groups = kKernelEventGroup;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The text is built before close, which may overwrite errno.
    problem = std::string("bind uevent group: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Blocks the calling thread and runs the handlers on it, so a slow handler delays the next recv
// while events queue up in the socket.
int RunUsbNotificationLoop(const UsbNoticeHandlers& handlers) {
  std::string problem;
  const int fd = OpenUeventSocket(problem);
  // Called once, before the first event is read, on failure too; an empty problem means that the
  // socket is listening.
  if (handlers.started) handlers.started(problem);
  if (fd < 0) return 0;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;  // ENOBUFS: events were lost, go on
    if (n < 0) break;
    // The view covers just the n bytes received, not leftovers of an earlier, longer event.
    const auto notice = usbEvent::ParseUevent(std::string_view(buffer.data(), static_cast<size_t>(n)));
    if (notice == usbEvent::UsbNotice::Arrival && handlers.arrival) handlers.arrival();
    if (notice == usbEvent::UsbNotice::Removal && handlers.removal) handlers.removal();
  }
  ::close(fd);
  return 0;
}

}  // namespace platform
