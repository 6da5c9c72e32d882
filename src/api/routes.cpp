// Registers the endpoints in the order the front-end's API lists them.
#include "api/routes.h"

#include "api/box_list_handler.h"
#include "api/change_guard.h"
#include "api/config_handlers.h"
#include "api/console_handlers.h"
#include "api/device_handlers.h"
#include "api/event_stream.h"
#include "events/local_events.h"

namespace api {

void RegisterRoutes(Router& router, Services& services) {
  // Blocking: they ask boxes or the driver, or save the configuration file (written through to the
  // disk). Reading the configuration only copies the record. What changes devices or settings is
  // left to the change guard (Access::kChanges, the default); what reads is open to every caller.
  router.GET(
      "/api/box_list", [&services](Context& c) { BoxList(services, c); }, Blocking::kYes, Access::kReads);
  router.GET(
      "/api/attach", [&services](Context& c) { Attach(services, c); }, Blocking::kYes, Access::kChanges);
  router.GET(
      "/api/force_detach", [&services](Context& c) { ForceDetach(services, c); }, Blocking::kYes, Access::kChanges);
  router.GET(
      "/api/detach", [&services](Context& c) { Detach(services, c); }, Blocking::kYes, Access::kChanges);
  router.GET(
      "/api/port", [&services](Context& c) { Port(services, c); }, Blocking::kYes, Access::kReads);
  router.GET(
      "/api/config", [&services](Context& c) { GetConfig(services, c); }, Blocking::kNo, Access::kReads);
  router.POST(
      "/api/add_ip", [&services](Context& c) { AddIp(services, c); }, Blocking::kYes, Access::kChanges);
  router.POST(
      "/api/del_ip", [&services](Context& c) { DelIp(services, c); }, Blocking::kYes, Access::kChanges);
  router.POST(
      "/api/set_device_auto", [&services](Context& c) { SetDeviceAuto(services, c); }, Blocking::kYes, Access::kChanges);
  router.POST(
      "/api/config", [&services](Context& c) { PostConfig(services, c); }, Blocking::kYes, Access::kChanges);
  // Only with -reconnect; reads the keeper's list.
  router.GET(
      "/api/reconnect", [&services](Context& c) { Reconnect(services, c); }, Blocking::kNo, Access::kReads);
  // Held open on the I/O threads, which only write to it when an event comes.
  router.GET(
      "/api/events", [](Context& c) { ServeEventStream(events::LocalEvents(), c); }, Blocking::kNo, Access::kReads);
  // Who the caller is and whether it may change: the look-up may wait on the user database.
  router.GET(
      "/api/whoami", [&services](Context& c) { WhoAmI(services.changeRule, c); }, Blocking::kYes, Access::kReads);
  // The web console: GET / and its files under /console/.
  RegisterConsoleRoutes(router);
}

}  // namespace api
