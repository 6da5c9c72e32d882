// The process-wide state that endpoints work on, handed to them explicitly.
#pragma once

#include <chrono>
#include <string>

#include "api/change_guard.h"
#include "boxes/box_web.h"
#include "boxes/discovered_boxes.h"
#include "config/config_store.h"
#include "attach/device_operations.h"

namespace reconnect {
class Keeper;
}  // namespace reconnect

namespace api {

// The box web API as the endpoints call it; tests put fakes in its place.
struct BoxWebApi {
  platform::Result<boxes::Overview> (*fetchOverview)(const std::string&, std::chrono::nanoseconds) = boxes::FetchOverview;
  platform::Result<nlohmann::json> (*fetchCloudSettings)(const std::string&, const std::string&,
                                                         std::chrono::nanoseconds) = boxes::FetchCloudSettings;
};

// The administrator password presented to every box when no setting names another.
constexpr const char* kDefaultBoxPassword = "admin";

struct Services {
  config::ConfigStore& config;
  attach::DeviceState devices{};
  boxes::DiscoveredBoxes discovered{};
  std::string boxPassword = kDefaultBoxPassword;
  BoxWebApi boxWeb{};
  // Keeps wanted devices attached; none unless the service runs with -reconnect.
  reconnect::Keeper* keeper = nullptr;
  // Who may change devices and settings.
  ChangeRule changeRule{};

  // The web API's time limit, read when a request is made.
  std::chrono::nanoseconds BoxTimeout() const { return std::chrono::nanoseconds(config.Snapshot().connectTimeout); }
};

}  // namespace api
