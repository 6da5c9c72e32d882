// The platform layer's error values and their one wording.
#include "platform/error.h"

#include <utility>

namespace platform {

Error::Error(std::string call, std::string subject, int code, std::string message)
    : failed_(true), call_(std::move(call)), subject_(std::move(subject)), code_(code), message_(std::move(message)) {}

Error Error::System(std::string call, std::string subject, int code) {
  std::string message = SystemErrorText(code);
  return Error(std::move(call), std::move(subject), code, std::move(message));
}

Error Error::Reason(std::string call, std::string subject, std::string message) {
  return Error(std::move(call), std::move(subject), 0, std::move(message));
}

std::string Error::Text() const {
  if (!failed_) return "";
  return call_ + (subject_.empty() ? "" : " " + subject_) + ": " + message_;
}

}  // namespace platform
