// Route table and middleware chain of the local API.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/http_types.h"

namespace api {

enum class Blocking : bool { kNo = false, kYes = true };
// Whether a route only reads, open to every local user, or changes devices or settings, open only
// to those the change guard lets through.
enum class Access : bool { kReads = false, kChanges = true };

class Router {
 public:
  // Middlewares run in the order added, around everything else, unknown routes included.
  void Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

  // A relative path is joined to the root: "api/x" is served as "/api/x". A route that may block
  // for long (it asks a box or the driver, or writes a file through to the disk) is served on a
  // worker thread; unmarked routes count as such. Unmarked routes count as changes too, so that a
  // route added later is guarded until someone decides that it only reads.
  void Handle(const std::string& method, const std::string& path, Handler handler, Blocking blocking = Blocking::kYes,
              Access access = Access::kChanges);
  void GET(const std::string& path, Handler handler, Blocking blocking = Blocking::kYes, Access access = Access::kChanges) {
    Handle("GET", path, std::move(handler), blocking, access);
  }
  void POST(const std::string& path, Handler handler, Blocking blocking = Blocking::kYes, Access access = Access::kChanges) {
    Handle("POST", path, std::move(handler), blocking, access);
  }

  // Runs around every route that changes, after the caller check: it calls next to let the change
  // through, or answers instead. Without one, every change goes through.
  void GuardChanges(Middleware guard) { changeGuard_ = std::move(guard); }

  // The port the API listens on: the caller check accepts pages of that origin only. Until it is
  // set, no Origin is accepted.
  void SetOwnPort(uint16_t port) { ownPort_ = port; }

  // Runs the request through the middlewares, the caller check and its endpoint. An unknown
  // method and path answers 404 "404 page not found" as plain text.
  void Serve(Context& context) const;

  // Whether serving the request may block: its route was registered so. Unknown routes, answered
  // 404 at once, do not.
  bool Blocks(const Request& request) const;

  // The access a route was registered with; nothing for an unknown route.
  std::optional<Access> AccessOf(const std::string& method, const std::string& path) const;

 private:
  void RunFrom(size_t index, Context& context) const;
  void Dispatch(Context& context) const;

  uint16_t ownPort_ = 0;
  std::vector<Middleware> middlewares_;
  Middleware changeGuard_;
  struct Route {
    Handler handler;
    Blocking blocking;
    Access access;
  };
  std::map<std::pair<std::string, std::string>, Route, std::less<>> routes_;
};

}  // namespace api
