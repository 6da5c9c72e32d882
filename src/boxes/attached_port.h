// One attached virtual port as the API shows it (the usbPorts record, and the "portData" of a box's
// device), with the older service's field formats: the port as two digits, the speed's name, the
// ids as four hex digits.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "attach/imported_device.h"

namespace boxes {

struct AttachedPort {
  std::string host;
  std::string busid;
  std::string port;  // two digits as the driver has always been listed, for example "01"
  std::string speed;
  std::string productId;
  std::string vendorId;
  std::string product;
  int64_t status = 0;
};

// "Low Speed(1.5Mbps)" and so on; codes past the table show "Unknown Speed".
std::string PortSpeedName(uint32_t code);

AttachedPort ToAttachedPort(const attach::ImportedDevice& device);

nlohmann::ordered_json ToJson(const AttachedPort& port);

// Attached ports keyed by device key ("host:busid"); a later port with the same key wins.
using ConnectMap = std::map<std::string, AttachedPort>;
ConnectMap PortsByKey(const std::vector<attach::ImportedDevice>& devices);

}  // namespace boxes
