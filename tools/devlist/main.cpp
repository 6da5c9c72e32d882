// bramble-devlist: lists one box's exported devices the way the service shows them.
//   bramble-devlist [-c config.json] HOST[:PORT]
// Names come from ./usb.ids; automatic flags from the configuration file when one is given. Prints
// the devices as a JSON array; on failure prints the error on standard error and exits 1.
#include <iostream>
#include <string>
#include <vector>

#include "boxes/remote_devices.h"
#include "config/config_store.h"
#include "platform/program_io.h"
#include "platform/sockets.h"
#include "usbids/parser.h"
#include "json/json_text.h"

int main(int argc, char** argv) {
  platform::PrepareStandardStreams();
  if (const platform::Error error = platform::StartSocketLibrary()) {
    std::cerr << error.Text() << std::endl;
    return 1;
  }
  const std::vector<std::string> args = platform::Utf8Arguments(argc, argv);
  std::string configPath;
  std::string target;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c" && i + 1 < args.size()) {
      configPath = args[++i];
    } else {
      target = args[i];
    }
  }
  if (target.empty()) {
    std::cerr << "usage: bramble-devlist [-c config.json] HOST[:PORT]\n";
    return 2;
  }
  config::ServiceConfig record;
  if (!configPath.empty()) {
    auto loaded = config::LoadOrCreateConfig(configPath);
    if (!loaded) {
      std::cerr << loaded.Failure().Text() << "\n";
      return 2;
    }
    record = *loaded;
  }
  usbids::LoadUSBIDS();
  // A port after the last colon of a plain host selects another control port, for simulators.
  const auto colon = target.rfind(':');
  const bool hasPort = colon != std::string::npos && target.find(':') == colon;
  const std::string host = hasPort ? target.substr(0, colon) : target;
  auto listed = hasPort ? boxes::ListBoxDevicesAt(host, target) : boxes::ListBoxDevices(host);
  if (!listed) {
    std::cerr << listed.Failure().Text() << "\n";
    return 1;
  }
  boxes::CompleteDevices(*listed, record, {});
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& device : *listed) out.push_back(boxes::ToJson(device));
  std::cout << json_codec::ToJsonText(out) << std::endl;
  return 0;
}
