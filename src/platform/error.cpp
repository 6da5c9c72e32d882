// The platform layer's error values and their one wording.
#include "platform/error.h"

#include <utility>

namespace platform {

// Builds failure values and their wording; the named constructors all come through here, and
// Within and As derive new values without changing the original.
Error::Error(ErrorKind kind, std::string call, std::string subject, int code, std::string message)
    : kind_(kind), call_(std::move(call)), subject_(std::move(subject)), code_(code), message_(std::move(message)) {}

Error Error::System(std::string call, std::string subject, int code) {
  std::string message = SystemErrorText(code);
  return Error(KindOfSystemError(code), std::move(call), std::move(subject), code, std::move(message));
}

Error Error::Reason(std::string call, std::string subject, std::string message, ErrorKind kind) {
  return Error(kind, std::move(call), std::move(subject), 0, std::move(message));
}

// With no call name, Text gives the message alone until Within adds one.
Error Error::Bare(ErrorKind kind, std::string message, int code) { return Error(kind, "", "", code, std::move(message)); }

std::string Error::Text() const {
  if (kind_ == ErrorKind::kNone) return "";
  if (call_.empty()) return message_;
  return call_ + (subject_.empty() ? "" : " " + subject_) + ": " + message_;
}

Error Error::Within(std::string call, std::string subject) const {
  if (kind_ == ErrorKind::kNone) return *this;
  // The old text becomes the new message, so steps nest: "connect host: refused" within "import"
  // reads "import: connect host: refused". Kind and code carry over.
  return Error(kind_, std::move(call), std::move(subject), code_, Text());
}

Error Error::As(ErrorKind kind) const {
  // A success stays a success, whatever kind is asked for.
  if (kind_ == ErrorKind::kNone) return *this;
  Error same = *this;
  same.kind_ = kind;
  return same;
}

}  // namespace platform
