// The attacher's exit statuses: why an attached device's traffic stopped, as the attacher tells it
// to the service that started it.
#pragma once

namespace platform {

// Header-only, so that the attacher shares it without linking anything of the service. The
// numbers are the exit codes the attacher has always ended with.
enum class AttacherStatus : int {
  kDriverEnded = 0,   // the driver side closed or failed: a detach, not a loss
  kNoHandles = 2,     // the two handle values did not arrive on standard input
  kBoxClosed = 10,    // the box closed its connection
  kBoxFailed = 11,    // the box connection failed (reset, unreachable)
  kBoxTimedOut = 12,  // the box connection fell silent past its keep-alive
  kStopped = -1,      // no exit of its own: it was killed (what LaunchAttacher's onExit reports)
  // Not an exit status: with the kernel's own driver there is no attacher, and the kernel frees a
  // port by itself when its connection to the box ends; the service reports that as this status.
  kPortFreed = 20,
};

}  // namespace platform
