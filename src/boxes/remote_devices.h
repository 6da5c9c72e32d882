// A box's exported devices as the API shows them: names, speed, interface class, automatic flags
// and the local port each one is attached on.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/service_config.h"
#include "platform/error.h"
#include "boxes/attached_port.h"
#include "usbids/parser.h"
#include "usbip/proto.h"

namespace boxes {

// One device a box exports, as the API shows it: the usbDevices record.
struct RemoteDevice {
  std::string host;
  std::string busid;
  std::string productId;
  std::string vendorId;
  std::string product;
  std::string vendor;
  std::string iProduct;
  std::string path;
  std::string speed;
  int32_t status = 0;
  std::string serial;
  int bInterfaceClass = 255;
  std::string clientHost;
  AttachedPort portData;
  bool autoConnect = false;
  bool autoDisconnect = false;
};

// Every member, always, in the order the front-end reads them ("IProduct" keeps its capital I).
nlohmann::ordered_json ToJson(const RemoteDevice& device);

// The name of a USB/IP speed code; codes past the table show "Unknown Speed".
std::string SpeedName(uint32_t code);

// The class of the last interface whose class is not 255 (vendor-specific), else 255.
int InterfaceClass(const std::vector<usbip::DeviceInterface>& interfaces);

// One record as listed: texts trimmed of zero bytes at both ends, ids in hex, names from tables.
RemoteDevice ConvertDevice(const std::string& host, const usbip::DeviceSummary& summary, const usbids::Tables& tables);

// Lists the box at host (control port 17979, 3 s). On any error nothing of the list, only the
// error ("dial tcp 10.0.0.7:17979: i/o timeout").
platform::Result<std::vector<RemoteDevice>> ListBoxDevices(const std::string& host);
// The same from the control address given, for tools and tests that use another port.
platform::Result<std::vector<RemoteDevice>> ListBoxDevicesAt(const std::string& host, const std::string& controlAddress);

// Adds the automatic flags from the configuration lists and the attached-port data.
void CompleteDevices(std::vector<RemoteDevice>& devices, const config::ServiceConfig& config, const ConnectMap& connectMap);

// ListBoxDevices, completed.
platform::Result<std::vector<RemoteDevice>> ListCompletedDevices(const std::string& host, const ConnectMap& connectMap,
                                                                 const config::ServiceConfig& config);

}  // namespace boxes
