// Process-wide start of the platform's socket library.
#pragma once

#include "platform/error.h"

namespace platform {

// Starts the socket library once for the whole process, asking for version 2.2 where there is a
// versioned one. On POSIX it makes a write to a closed connection an error instead of a signal.
Error StartSocketLibrary();

// Lets the process hold as many open descriptors as the system allows it: on Linux the soft
// RLIMIT_NOFILE (often 1024) is raised to the hard limit, as the local API may hold a few thousand
// connections. Best effort; Windows has no such limit on sockets.
void RaiseOpenFileLimit();

}  // namespace platform
