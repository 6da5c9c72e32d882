// The HTTP/1.1 transport of the local API: one thread per connection, handlers never see sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/http_types.h"

namespace api {

struct ServerSettings {
  std::string address = "127.0.0.1";
  int64_t port = 17980;
  std::chrono::seconds readTimeout{20};
  std::chrono::seconds writeTimeout{20};
  size_t maxHeaderBytes = 1024 * 1024;
  size_t maxBodyBytes = 8 * 1024 * 1024;
};

using ServeFunction = std::function<void(Context&)>;

class HttpServer {
 public:
  HttpServer(ServerSettings settings, ServeFunction serve);
  ~HttpServer();

  // Binds and listens. Returns an error text such as
  // "listen tcp 127.0.0.1:17980: bind: address already in use", empty on success.
  std::string Listen();
  // The bound port (useful after listening on port 0).
  uint16_t port() const;
  // Accepts connections until Stop or a fatal accept error; returns that error, empty after Stop.
  std::string Run();
  void Stop();

  struct State;  // defined by the transport

 private:
  std::shared_ptr<State> state_;
};

}  // namespace api
