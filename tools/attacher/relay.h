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

// Why the relay ended, as seen from the side that ended first; the attacher's exit status, so that
// the service can tell a device the box lost from one the driver let go.
enum class End : int {
  kDriver = 0,         // the driver side closed or failed: a detach
  kBoxClosed = 10,     // the box closed its connection
  kBoxFailed = 11,     // the box connection failed (reset, unreachable)
  kBoxTimedOut = 12,   // the box connection fell silent past its keep-alive
};

// Where a direction ended: the end that closed or failed, and the system's error (0 for a close).
struct Ending {
  bool atBox = false;
  int error = 0;
};

// The exit status for the first direction's ending; timedOut is the system's time-out error.
inline End EndFor(const Ending& ending, int timedOut) {
  if (!ending.atBox) return End::kDriver;
  if (ending.error == 0) return End::kBoxClosed;
  return ending.error == timedOut ? End::kBoxTimedOut : End::kBoxFailed;
}

// Carries bytes both ways between the driver's device handle and the box socket until either side
// ends or fails, then returns why; both stay open for the caller to close.
End Relay(Handle device, Socket socket);

}  // namespace attacher
