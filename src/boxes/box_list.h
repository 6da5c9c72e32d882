// Every box the front-end can work with: the boxes added by address, then the discovered ones,
// each with its exported devices.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "boxes/box_web.h"
#include "boxes/discovered_boxes.h"
#include "boxes/remote_devices.h"
#include "platform/error.h"

namespace boxes {

// What the box list asks of each box; the endpoint binds them to the network, tests to fakes.
struct BoxListSources {
  std::function<platform::Result<Overview>(const std::string& host)> overview;
  std::function<platform::Result<nlohmann::json>(const std::string& host)> cloud;  // with the box password
  std::function<bool(const std::string& hostPort)> canConnect;
  // Completed with the attached ports.
  std::function<platform::Result<std::vector<RemoteDevice>>(const std::string& host)> deviceList;
};

// Whether the box accepts a TCP connection at "host:port" within 1 s.
bool CanConnect(const std::string& hostPort);

// The box entries keyed by address, as the answer's data. The boxes are asked side by side; the
// result is the one that handling them one after the other would give: manual boxes first, in
// stored order, a later duplicate replacing an earlier entry, then the discovered boxes that no
// manual entry took.
nlohmann::ordered_json BuildBoxList(const std::vector<std::string>& manualBox, const BoxRecordMap& discovered,
                                    const BoxListSources& sources);

}  // namespace boxes
