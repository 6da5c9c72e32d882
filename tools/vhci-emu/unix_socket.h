// Unix stream sockets for vhci-emu: an owned descriptor, the listening socket, the client's connection.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/linux/fd.h"

namespace vhci_emu {

// Owns one file descriptor and closes it when it goes.
using Fd = platform::OwnedFd;

struct Listener {
  Fd fd;
  std::string path;
  ino_t inode = 0;  // of the socket file made, so that shutdown removes only that one
};

// Binds and listens on path, non-blocking. A socket file nobody listens on is stale and is removed
// first; any other file there, or a live listener, is an error. Returns an error text, empty on
// success.
std::string ListenUnix(const std::string& path, Listener& listener);

// Removes the listener's socket file if it is still the one it made.
void RemoveSocketFile(const Listener& listener);

// A blocking connection to path, with send and receive time limits of timeoutSeconds.
std::string ConnectUnix(const std::string& path, int timeoutSeconds, Fd& fd);

// Blocking transfers of exactly n bytes; an error text (naming a closed peer or a time-out) or empty.
std::string SendAll(int fd, const uint8_t* data, size_t n);
std::string ReceiveAll(int fd, uint8_t* data, size_t n);

// The text of errno for error messages.
std::string ErrnoText();

}  // namespace vhci_emu
