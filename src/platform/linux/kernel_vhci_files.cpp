// Linux: the kernel's vhci-hcd through sysfs.
#include "platform/kernel_vhci_files.h"
#include "platform/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/linux/fd.h"
#include "platform/control_device.h"

namespace platform {
namespace {

constexpr const char* kControllerFolder = "/sys/devices/platform/vhci_hcd.0";
// A table has a 50-byte line per port; the kernel allows at most 128 controllers of 30 ports.
constexpr size_t kTableLimit = 64 * 1024;
constexpr int kMaxControllers = 128;

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The whole of a small file; a sysfs file gives its text in reads of at most a page.
Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Error::System("open", path, errno);
  std::string text;
  std::vector<char> chunk(4096);
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::System("read", path, errno);
    if (n == 0) return text;
    if (text.size() + static_cast<size_t>(n) > limit)
      return Error::Reason("read", path, "longer than expected", ErrorKind::kTooLarge);
    text.append(chunk.data(), static_cast<size_t>(n));
  }
}

}  // namespace

VhciBackend ChosenVhciBackend() {
  if (!PlatformConfiguration().vhciSocket.empty()) return VhciBackend::kControlDevice;
  return IsFolder(kControllerFolder) ? VhciBackend::kKernel : VhciBackend::kControlDevice;
}

bool AnyVhciAvailable() {
  if (ChosenVhciBackend() == VhciBackend::kKernel) return true;
  std::vector<std::string> notes;
  return OpenVhciDevice(notes).Valid();
}

Result<std::string> ReadKernelPortTables() {
  auto first = ReadSmallFile(std::string(kControllerFolder) + "/status", kTableLimit);
  if (!first) return first.Failure();
  std::string tables = std::move(*first);
  // Controller N > 0 lists its ports in vhci_hcd.0/status.N; the numbers run without gaps.
  for (int controller = 1; controller < kMaxControllers; ++controller) {
    const std::string path = std::string(kControllerFolder) + "/status." + std::to_string(controller);
    if (::access(path.c_str(), F_OK) != 0) break;
    auto more = ReadSmallFile(path, kTableLimit);
    if (!more) return more.Failure();
    tables += *more;
  }
  return tables;
}

Error WriteKernelControlFile(const char* name, const std::string& text) {
  const std::string path = std::string(kControllerFolder) + "/" + name;
  const OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.Valid()) return Error::System("open", path, errno);
  // A sysfs store takes the whole text in one write, or refuses it.
  ssize_t n;
  do {
    n = ::write(fd.Get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::System("write", path, errno);
  if (static_cast<size_t>(n) != text.size()) return Error::Reason("write", path, "short write", ErrorKind::kTruncated);
  return Error();
}

}  // namespace platform
