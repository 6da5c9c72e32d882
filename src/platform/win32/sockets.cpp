// Win32: Winsock 2.2 start-up, once for the whole process.
#include "platform/sockets.h"

#include <winsock2.h>

#include "platform/error.h"

namespace platform {

Error StartSocketLibrary() {
  WSADATA data;
  const int result = WSAStartup(MAKEWORD(2, 2), &data);
  if (result != 0) return Error::System("WSAStartup", "", result);
  return {};
}

void RaiseOpenFileLimit() {}

}  // namespace platform
