// Registers the endpoints in the order the front-end's API lists them.
#include "api/routes.h"

#include "api/box_list_handler.h"
#include "api/config_handlers.h"
#include "api/device_handlers.h"

namespace api {

void RegisterRoutes(Router& router, Services& services) {
  router.GET("/api/box_list", [&services](Context& c) { BoxList(services, c); });
  router.GET("/api/attach", [&services](Context& c) { Attach(services, c); });
  router.GET("api/force_detach", [&services](Context& c) { ForceDetach(services, c); });
  router.GET("/api/detach", [&services](Context& c) { Detach(services, c); });
  router.GET("/api/port", [&services](Context& c) { Port(services, c); });
  router.GET("/api/config", [&services](Context& c) { GetConfig(services, c); });
  router.POST("/api/add_ip", [&services](Context& c) { AddIp(services, c); });
  router.POST("/api/del_ip", [&services](Context& c) { DelIp(services, c); });
  router.POST("/api/set_device_auto", [&services](Context& c) { SetDeviceAuto(services, c); });
  router.POST("/api/config", [&services](Context& c) { PostConfig(services, c); });
}

}  // namespace api
