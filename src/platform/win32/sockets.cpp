// Win32: Winsock 2.2 start-up, once for the whole process.
#include "platform/sockets.h"

#include <winsock2.h>

#include "platform/win32/win_error.h"

namespace platform {

std::string StartSocketLibrary() {
  WSADATA data;
  const int result = WSAStartup(MAKEWORD(2, 2), &data);
  if (result != 0) return "WSAStartup: " + SystemErrorText(static_cast<DWORD>(result));
  return "";
}

}  // namespace platform
