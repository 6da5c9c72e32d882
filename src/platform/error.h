// A failure of the platform layer as a value: the call that failed, what it was made on and the
// system's message, worded "connect 10.0.0.2:17979: Connection refused". The layer returns these
// and never logs; its callers decide what to write.
#pragma once

#include <string>

namespace platform {

// The platform's message for an error number (strerror / FormatMessage), on one line.
std::string SystemErrorText(int code);

class Error {
 public:
  // No failure.
  Error() = default;
  // call failed on subject (an address, a path; may be empty) with the system's error number code
  // (errno, GetLastError, WSAGetLastError), whose message is looked up now.
  static Error System(std::string call, std::string subject, int code);
  // A failure the system gave no number for ("path too long").
  static Error Reason(std::string call, std::string subject, std::string message);

  explicit operator bool() const { return failed_; }
  const std::string& Call() const { return call_; }
  const std::string& Subject() const { return subject_; }
  // The system's error number; 0 for a failure made by Reason.
  int Code() const { return code_; }
  const std::string& Message() const { return message_; }
  // "call subject: message", or "call: message" without a subject; empty when nothing failed.
  std::string Text() const;

 private:
  Error(std::string call, std::string subject, int code, std::string message);

  bool failed_ = false;
  std::string call_;
  std::string subject_;
  int code_ = 0;
  std::string message_;
};

}  // namespace platform
