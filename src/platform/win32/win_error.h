// Win32: error texts and narrow/wide conversions shared by the Windows side.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

// The system's message for a Win32 error number in UTF-8, on one line.
std::string SystemErrorText(DWORD code);

// Text in the process's code page (how paths reach main) to UTF-16 and back.
std::wstring Widen(const std::string& text, UINT codePage = CP_ACP);
std::string Narrow(const std::wstring& text, UINT codePage = CP_ACP);

}  // namespace platform
