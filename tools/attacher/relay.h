// relay.h: the attacher's two ends and the relay that carries the traffic between them.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

namespace attacher {

#ifdef _WIN32
using Handle = HANDLE;
using Socket = SOCKET;
#else
using Handle = int;
using Socket = int;
#endif

// Carries bytes both ways between the driver's device handle and the box socket until either side
// ends or fails, then returns; both stay open for the caller to close.
void Relay(Handle device, Socket socket);

}  // namespace attacher
