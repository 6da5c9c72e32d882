// Text backtrace of the calling thread, for panic reports.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Return addresses of the calling thread's stack, innermost first, skipping this function.
std::vector<void*> CaptureStack(int skip = 0);

// One line per frame; a short note where the platform cannot produce a backtrace.
std::string CurrentStackTrace();

}  // namespace platform
