// relay.h: the attacher's two ends and the relay that carries the traffic between them.
#pragma once

#include <cstdint>

#include "platform/attacher_status.h"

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

using platform::AttacherStatus;

// Where a direction ended: the end that closed or failed, and the system's error (0 for a close).
struct Ending {
  bool atBox = false;
  int error = 0;
};

// Where each direction ended, in the order they did.
struct Endings {
  Ending first;
  Ending later;
};

// The exit status once both directions have stopped, so that the service can tell a device the box
// lost from one the driver let go. The first direction to end says which side ended it. When that
// was the box, an error either direction saw on the box connection says how: the system tells a
// reset or a time-out to one waiting call only, and the other reads a plain end of stream, in
// whichever order the two happen to run. After a driver-side end the relay itself closed the box
// connection, so what the box does then is its answer to that, not a loss. timedOut is the
// system's time-out error; ownEnd the error a call gets on an end the relay shut or cancelled
// after the first direction ended, which is not the box's doing.
inline AttacherStatus StatusFor(const Endings& endings, int timedOut, int ownEnd) {
  Ending reason = endings.first;
  if (!reason.atBox) return AttacherStatus::kDriverEnded;
  const Ending& later = endings.later;
  if (reason.error == 0 && later.atBox && later.error != 0 && later.error != ownEnd) reason = later;
  if (reason.error == 0) return AttacherStatus::kBoxClosed;
  return reason.error == timedOut ? AttacherStatus::kBoxTimedOut : AttacherStatus::kBoxFailed;
}

// Carries bytes both ways between the driver's device handle and the box socket until either side
// ends or fails, then returns why; both stay open for the caller to close.
AttacherStatus Relay(Handle device, Socket socket);

}  // namespace attacher
