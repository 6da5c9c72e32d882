// Registers the endpoints in the order the front-end's API lists them.
#include "api/routes.h"

#include "api/config_handlers.h"

namespace api {

void RegisterRoutes(Router& router, Services& services) {
  router.GET("/api/config", [&services](Context& c) { GetConfig(services, c); });
  router.POST("/api/config", [&services](Context& c) { PostConfig(services, c); });
}

}  // namespace api
