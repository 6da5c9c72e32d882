// POSIX: the owner of a file descriptor, header-only so that the tools use it as well.
#pragma once

#include <unistd.h>

#include "platform/owner.h"

namespace platform {

struct FdTraits {
  using Value = int;
  static constexpr int Invalid() { return -1; }
  static constexpr bool IsValid(int fd) { return fd >= 0; }
  static void Close(int fd) { ::close(fd); }
};

using OwnedFd = Owner<FdTraits>;

}  // namespace platform
