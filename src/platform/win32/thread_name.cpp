// Win32: thread names through SetThreadDescription, looked up at run time because Windows before
// 10 (1607) lacks it and a direct import would keep the service from loading there.
#include "platform/thread_name.h"

#include <windows.h>

#include <string>

namespace platform {

void NameThisThread(const char* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto setDescription = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!setDescription) return;
  const int length = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
  if (length <= 0) return;
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name, -1, wide.data(), length);
  setDescription(GetCurrentThread(), wide.c_str());
}

}  // namespace platform
