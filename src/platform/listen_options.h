// Socket options of listening sockets that differ by platform.
#pragma once

namespace platform {

// POSIX listeners reuse the address so that a restart does not wait out TIME_WAIT. Windows must
// not: there SO_REUSEADDR lets a second process take a port that is already in use.
inline bool ListenerReusesAddress() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

}  // namespace platform
