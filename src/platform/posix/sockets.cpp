// POSIX: sockets need no start-up; a peer that went away must not kill the process with SIGPIPE.
#include "platform/sockets.h"

#include <csignal>

namespace platform {

std::string StartSocketLibrary() {
  std::signal(SIGPIPE, SIG_IGN);
  return "";
}

}  // namespace platform
