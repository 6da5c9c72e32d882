// Word of an attacher that has ended, for whoever keeps devices attached.
#pragma once

#include <functional>
#include <string>

#include "platform/attacher_status.h"

namespace attach {

// One attacher's end: the device it carried, the port it was plugged at, and its exit status (a
// platform::AttacherStatus, kept as the number it ended with, since it can end with any).
struct AttacherEnded {
  std::string host;
  std::string busid;
  int port = 0;
  int status = 0;
};

using AttacherEndedHandler = std::function<void(const AttacherEnded&)>;

// Whom to tell, for attachers started from now on; an empty handler tells no one. The handler runs
// on the thread that saw the attacher end, and what it throws is dropped there.
void SetAttacherEndedHandler(AttacherEndedHandler handler);

// Tells the handler set now, if any.
void TellAttacherEnded(const AttacherEnded& ended);

}  // namespace attach
