// POSIX: sockets need no start-up; a peer that went away must not kill the process with SIGPIPE; the
// descriptor limit is raised for the API's connections.
#include "platform/sockets.h"

#include <sys/resource.h>

#include <csignal>

namespace platform {

Error StartSocketLibrary() {
  std::signal(SIGPIPE, SIG_IGN);
  return {};
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // nothing is poll()ed by bitmap, so a large limit is safe
}

}  // namespace platform
