// Requests and answers of the local API as handlers see them, independent of the transport.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  HeaderFields headers;  // sent after Content-Type, in this order
};

// An error a handler attached to its request, for the request log.
struct RequestError {
  std::string text;
  std::string meta;
};

// One request on its way through the middlewares and the endpoint.
struct Context {
  Request request;
  Response response;
  std::vector<RequestError> errors;
  bool written = false;
  // Set when the client has gone away: the transport closes the connection without answering.
  bool dropConnection = false;

  void Write(int status, std::string contentType, std::string body) {
    response = {status, std::move(contentType), std::move(body), {}};
    written = true;
  }
};

using Handler = std::function<void(Context&)>;
using Middleware = std::function<void(Context&, const std::function<void()>& next)>;

bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace api
