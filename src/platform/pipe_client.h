// The client end of the front-end's pipe: a named pipe on Windows, a Unix stream socket on POSIX.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"

namespace platform {

// One connection to the front-end. Reading and writing may happen at the same time on different
// threads; concurrent writes never interleave.
class PipeStream {
 public:
  virtual ~PipeStream() = default;
  // Reads exactly length bytes. kPeerClosed ("EOF") when the other end closed the pipe before the
  // first byte, kTruncated ("unexpected EOF") after it.
  virtual Error ReadFull(uint8_t* data, size_t length) = 0;
  // Writes all bytes with one write to the pipe.
  virtual Error Write(const std::string& bytes) = 0;
};

// Where the pipe called name lives: "\\.\pipe\<name>" on Windows; on POSIX a socket file named
// name in $XDG_RUNTIME_DIR, or in /tmp when that is unset.
std::string PipePath(const std::string& name);

// Connects to the pipe, waiting at most busyWait for a pipe whose instances are all busy; the
// failure when it does not exist or stays busy.
Result<std::shared_ptr<PipeStream>> DialPipe(const std::string& name, std::chrono::milliseconds busyWait);

}  // namespace platform
