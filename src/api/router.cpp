// Route lookup and the middleware chain.
#include "api/router.h"

#include "api/access_guard.h"

namespace api {

// Keeps routes in a map keyed by exact method and path, and takes a request through the
// middlewares, the foreign-caller check and then its handler. Serve starts at middleware 0, and
// each step gets the next one as a callback, so a step that does not call it ends the walk there.
// Registering the same method and path again replaces the earlier route.
void Router::Handle(const std::string& method, const std::string& path, Handler handler, Blocking blocking, Access access) {
  const std::string full = !path.empty() && path[0] == '/' ? path : "/" + path;
  routes_[{method, full}] = Route{std::move(handler), blocking, access};
}

std::optional<Access> Router::AccessOf(const std::string& method, const std::string& path) const {
  const auto route = routes_.find({method, path});
  if (route == routes_.end()) return std::nullopt;
  return route->second.access;
}

bool Router::Blocks(const Request& request) const {
  const auto route = routes_.find({request.method, request.path});
  return route != routes_.end() && route->second.blocking == Blocking::kYes;
}

void Router::Serve(Context& context) const { RunFrom(0, context); }

void Router::RunFrom(size_t index, Context& context) const {
  if (index == middlewares_.size()) {
    RejectForeignCallers(context, ownPort_, [&] { Dispatch(context); });
    return;
  }
  // The callback refers to this call's index and context, so a middleware has to call it before
  // returning and must not keep it.
  middlewares_[index](context, [&] { RunFrom(index + 1, context); });
}

void Router::Dispatch(Context& context) const {
  const auto route = routes_.find({context.request.method, context.request.path});
  if (route == routes_.end()) {
    context.Write(404, "text/plain", "404 page not found");
    return;
  }
  const Route& found = route->second;
  if (found.access == Access::kChanges && changeGuard_) {
    changeGuard_(context, [&] { found.handler(context); });
    return;
  }
  found.handler(context);
}

}  // namespace api
