// Route table and middleware chain of the local API.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/http_types.h"

namespace api {

class Router {
 public:
  // Middlewares run in the order added, around everything else, unknown routes included.
  void Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

  // A relative path is joined to the root: "api/x" is served as "/api/x".
  void Handle(const std::string& method, const std::string& path, Handler handler);
  void GET(const std::string& path, Handler handler) { Handle("GET", path, std::move(handler)); }
  void POST(const std::string& path, Handler handler) { Handle("POST", path, std::move(handler)); }

  // The port the API listens on: the caller check accepts pages of that origin only. Until it is
  // set, no Origin is accepted.
  void SetOwnPort(uint16_t port) { ownPort_ = port; }

  // Runs the request through the middlewares, the caller check and its endpoint. An unknown
  // method and path answers 404 "404 page not found" as plain text.
  void Serve(Context& context) const;

 private:
  void RunFrom(size_t index, Context& context) const;
  void Dispatch(Context& context) const;

  uint16_t ownPort_ = 0;
  std::vector<Middleware> middlewares_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
};

}  // namespace api
