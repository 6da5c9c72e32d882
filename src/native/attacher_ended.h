// Word of an attacher that has ended, for whoever keeps devices attached.
#pragma once

#include <functional>
#include <string>

namespace native {

// One attacher's end: the device it carried, the port it was plugged at, and its exit status
// (0 the driver side ended it, 10 the box closed, 11 the box connection failed, 12 it timed out,
// -1 it did not end by itself).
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

}  // namespace native
