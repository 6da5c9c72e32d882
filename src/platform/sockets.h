// Process-wide start of the platform's socket library.
#pragma once

#include <string>

namespace platform {

// Starts the socket library once for the whole process, asking for version 2.2 where there is a
// versioned one. On POSIX it makes a write to a closed connection an error instead of a signal.
// Returns an error text, empty on success.
std::string StartSocketLibrary();

}  // namespace platform
