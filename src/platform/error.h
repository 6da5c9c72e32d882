// A failure of the platform layer as a value: what kind of failure it is, to branch on, and the
// call that failed, what it was made on and the message, worded "connect 10.0.0.2:17979:
// Connection refused". The layer returns these and never logs; its callers decide what to write.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace platform {

// The platform's message for an error number (strerror / FormatMessage), on one line.
std::string SystemErrorText(int code);

// What went wrong, as far as a caller decides anything on it.
enum class ErrorKind {
  kNone,         // nothing failed
  kTimeout,      // a deadline or a wait limit passed
  kPeerClosed,   // the peer ended the stream before anything of the next record came
  kTruncated,    // the peer ended the stream inside a record
  kReset,        // the peer reset the connection or went away under a write
  kRefused,      // nothing listens at the address
  kUnreachable,  // no route to the host or its network
  kLookup,       // the name lookup failed
  kMalformed,    // bytes from outside (a peer, a file) do not fit their format
  kHttpStatus,   // an HTTP answer with a status the request does not accept; Code() holds it
  kTooLarge,     // an answer or a claim beyond the bound kept for it
  kUnsupported,  // a request this client cannot make (scheme, method, address form)
  kWaitFailed,   // the wait for a socket to become ready failed (select, WSAPoll)
  kSystem,       // any other failure the system reported
  // What the box or the virtual host controller said no to; the API answers each with a code of
  // its own.
  kBusy,             // the box lends the device to another computer
  kNotFound,         // no such device, port or program
  kNoDriver,         // no virtual host controller to plug into
  kNoFreePort,       // every port of the virtual host controller is taken
  kBadArgument,      // the driver refused a request's argument (a port it does not have)
  kAccessDenied,     // the system refused for want of rights
  kVersionMismatch,  // the peer speaks another version of the protocol
  kDeclined,         // the peer answered the request with a failure status
  kExchangeFailed,   // bytes stopped moving on an established connection (the cause is in the text)
  kNotHandedOver,    // the device is on a port, but its traffic has nowhere to go
  kFailed,           // a step failed in a way no caller tells apart
  kInternal,         // a failure inside this program (memory ran out), caught at its edge
};

// The kind of a system error number (errno, WSAGetLastError); kSystem for the rest.
ErrorKind KindOfSystemError(int code);

class [[nodiscard]] Error {
 public:
  // No failure.
  Error() = default;
  // call failed on subject (an address, a path; may be empty) with the system's error number code
  // (errno, GetLastError, WSAGetLastError), whose message is looked up now.
  static Error System(std::string call, std::string subject, int code);
  // A failure the system gave no number for ("path too long"); kSystem unless kind says more.
  static Error Reason(std::string call, std::string subject, std::string message, ErrorKind kind = ErrorKind::kSystem);
  // A failure of a kind with its message alone, for a caller to name the call around it.
  static Error Bare(ErrorKind kind, std::string message, int code = 0);

  explicit operator bool() const { return kind_ != ErrorKind::kNone; }
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  const std::string& Call() const { return call_; }
  const std::string& Subject() const { return subject_; }
  // The system's error number, the HTTP status for kHttpStatus; 0 otherwise.
  int Code() const { return code_; }
  const std::string& Message() const { return message_; }
  // "call subject: message", "call: message" without a subject, the message alone without a call;
  // empty when nothing failed.
  std::string Text() const;
  // The same failure made on call and subject, as a caller names its own step around a lower one.
  Error Within(std::string call, std::string subject) const;
  // The same failure, counted as another kind: a step says what a lower failure means for it (a
  // time-out while importing is an exchange that failed).
  Error As(ErrorKind kind) const;

 private:
  Error(ErrorKind kind, std::string call, std::string subject, int code, std::string message);

  ErrorKind kind_ = ErrorKind::kNone;
  std::string call_;
  std::string subject_;
  int code_ = 0;
  std::string message_;
};

// A value, or the Error that kept it from being made.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  // error must be a failure.
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  explicit operator bool() const { return state_.index() == 0; }
  T& Value() { return std::get<0>(state_); }
  const T& Value() const { return std::get<0>(state_); }
  T& operator*() { return Value(); }
  const T& operator*() const { return Value(); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  // The failure; no failure when there is a value.
  Error Failure() const { return state_.index() == 1 ? std::get<1>(state_) : Error(); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace platform
