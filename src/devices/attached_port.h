// One attached virtual port as the front-end sees it; also the "portData" of a remote device.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace devices {

// The usbPorts record of the API.
struct AttachedPort {
  std::string Host;
  std::string Busid;
  std::string Port;  // two digits as the driver writes it, for example "01"
  std::string Speed;
  std::string PID;
  std::string VID;
  std::string Product;
  int64_t Status = 0;
};

inline nlohmann::ordered_json ToJson(const AttachedPort& port) {
  nlohmann::ordered_json out;
  out["host"] = port.Host;
  out["busid"] = port.Busid;
  out["port"] = port.Port;
  out["speed"] = port.Speed;
  out["pid"] = port.PID;
  out["vid"] = port.VID;
  out["product"] = port.Product;
  out["status"] = port.Status;
  return out;
}

// Attached ports keyed by device key ("host:busid").
using ConnectMap = std::map<std::string, AttachedPort>;

}  // namespace devices
