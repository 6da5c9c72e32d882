// Win32: backtraces through RtlCaptureStackBackTrace, as module-relative addresses.
#include "platform/stack_trace.h"

#include <windows.h>

#include <cstdio>

namespace platform {

// Collects at most 62 return addresses of the calling thread; the added 1 drops this function's
// own frame. CurrentStackTrace passes 1 to drop itself as well, then prints each address as an
// offset into its module.
std::vector<void*> CaptureStack(int skip) {
  void* frames[62];
  const USHORT count = RtlCaptureStackBackTrace(static_cast<DWORD>(1 + skip), 62, frames, nullptr);
  return std::vector<void*>(frames, frames + count);
}

std::string CurrentStackTrace() {
  std::string out;
  for (void* frame : CaptureStack(1)) {
    HMODULE module = nullptr;
    char name[MAX_PATH] = "?";
    // The flags look the module up by address and leave its reference count alone, so nothing has
    // to be freed.
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(frame), &module)) {
      GetModuleFileNameA(module, name, MAX_PATH);
    }
    char line[MAX_PATH + 64];
    std::snprintf(line, sizeof line, "%s+0x%llx\n", name,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frame) - reinterpret_cast<uintptr_t>(module)));
    out += line;
  }
  return out.empty() ? "backtrace unavailable on this system\n" : out;
}

}  // namespace platform
