// The attached-port record and its formats.
#include "boxes/attached_port.h"

#include <cstdio>

namespace boxes {

// The code is used directly as an index, so the bound must equal the number of names. Code 3 gives
// "High Speed(480Mbps)", while 0, 6 and above all give "Unknown Speed".
std::string PortSpeedName(uint32_t code) {
  static const char* const kNames[] = {"Unknown Speed",       "Low Speed(1.5Mbps)", "Full Speed(12Mbps)",
                                       "High Speed(480Mbps)", "Wireless",           "Super Speed(5000Mbps)"};
  return code < 6 ? kNames[code] : kNames[0];
}

// The return fills AttachedPort by position, so its values must follow the field order of the
// struct, with the product id ahead of the vendor id.
AttachedPort ToAttachedPort(const attach::ImportedDevice& device) {
  char port[16];
  // Two is a minimum width: port 1 becomes "01", and port 100 stays "100".
  std::snprintf(port, sizeof port, "%02d", device.port);
  char vendor[8];
  char product[8];
  std::snprintf(vendor, sizeof vendor, "%04x", device.vendor);
  std::snprintf(product, sizeof product, "%04x", device.product);
  // No name table is read for attached ports: the older service showed this text for each.
  return {device.host,
          device.busid,
          port,
          PortSpeedName(device.speed),
          product,
          vendor,
          "unknown vendor:unknown product",
          static_cast<int64_t>(device.status)};
}

nlohmann::ordered_json ToJson(const AttachedPort& port) {
  // ordered_json writes members in the order they are assigned, so moving a line changes the
  // answer's layout.
  nlohmann::ordered_json out;
  out["host"] = port.host;
  out["busid"] = port.busid;
  out["port"] = port.port;
  out["speed"] = port.speed;
  out["pid"] = port.productId;
  out["vid"] = port.vendorId;
  out["product"] = port.product;
  out["status"] = port.status;
  return out;
}

ConnectMap PortsByKey(const std::vector<attach::ImportedDevice>& devices) {
  ConnectMap map;
  for (const auto& device : devices) map[attach::DeviceKey(device.host, device.busid)] = ToAttachedPort(device);
  return map;
}

}  // namespace boxes
