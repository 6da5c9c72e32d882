// Requests and answers of the local API as handlers see them, independent of the transport.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/peer_account.h"

namespace api {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;    // the request target as received
  std::string path;      // decoded URL path
  std::string rawQuery;  // text after '?', undecoded
  std::string version = "HTTP/1.1";
  HeaderFields headers;  // in the order received
  std::string body;

  // First value of a header, matched without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // First value of a URL query parameter; empty when absent.
  std::string Query(std::string_view key) const;
};

// The rest of an answer that goes on after its head for as long as both ends want: an event
// stream. The transport writes what Next gives whenever the source wakes it, writes KeepAlive's
// text after KeepAliveEvery without anything else, and ends the connection when Next says the
// stream is over, a write fails or outlasts the write time-out, or the client closes or sends
// anything. It holds no worker thread meanwhile.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Called once, on the connection's thread, after the head is written. wake may be called from
  // any thread until the stream is destroyed; it only schedules a call of Next.
  virtual void Start(std::function<void()> wake) = 0;
  // Text to write now: empty when nothing waits, nullopt when the stream is over.
  virtual std::optional<std::string> Next() = 0;
  virtual std::string KeepAlive() const = 0;
  virtual std::chrono::milliseconds KeepAliveEvery() const = 0;
};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  HeaderFields headers;  // sent after Content-Type, in this order
  // Set for an answer that goes on after its head; the body is then not sent.
  std::shared_ptr<ResponseStream> stream;
};

// An error a handler attached to its request, for the request log.
struct RequestError {
  std::string text;
  std::string meta;
};

// Who sent a request, as the system told the transport when the connection opened: never from
// what the request says.
struct Caller {
  // None when the system could not tell (the peer had closed already, or callers are not told
  // apart): such a caller may read and may not change.
  std::optional<platform::PeerAccount> account;
  // The account's name, looked up by the first step that needs it (the check of a change), since
  // the look-up may wait on the user database.
  std::string name;
};

// One request on its way through the middlewares and the endpoint.
struct Context {
  Request request;
  Caller caller;
  Response response;
  std::vector<RequestError> errors;
  bool written = false;
  // Set when the client has gone away: the transport closes the connection without answering.
  bool dropConnection = false;

  void Write(int status, std::string contentType, std::string body) {
    response = {status, std::move(contentType), std::move(body), {}, nullptr};
    written = true;
  }
};

using Handler = std::function<void(Context&)>;
using Middleware = std::function<void(Context&, const std::function<void()>& next)>;

bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace api
