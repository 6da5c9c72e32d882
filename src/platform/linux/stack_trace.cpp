// POSIX (glibc): backtraces through execinfo.
#include "platform/stack_trace.h"

#include <execinfo.h>

#include <cstdlib>

namespace platform {

std::vector<void*> CaptureStack(int skip) {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  std::vector<void*> out;
  // Frame 0 is this function itself, so skip counts from its caller: with skip 2 the first frame
  // kept is frames[3]. A skip beyond the depth gives an empty list.
  for (int i = 1 + skip; i < count; ++i) out.push_back(frames[i]);
  return out;
}

std::string CurrentStackTrace() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  if (!symbols) return "backtrace unavailable: out of memory";
  std::string out;
  for (int i = 1; i < count; ++i) out += std::string(symbols[i]) + "\n";
  // The strings lie in the same block as the array, so this one free releases them all.
  std::free(symbols);
  return out;
}

}  // namespace platform
