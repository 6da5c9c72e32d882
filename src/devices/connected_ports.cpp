// Parsing of the native port list.
#include "devices/connected_ports.h"

#include <cstdlib>

#include "devices/device_state.h"
#include "utils/text.h"

namespace devices {
namespace {

// Fetches the native port list as text and turns it into port records. The text is cut into ports,
// then fields, then name and value, and SetField stores the names it knows and passes over the
// rest. ListAttachedPorts does the fetching and parsing, and AttachedPortsByKey builds on it to
// index the result.
int64_t ParseStatus(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // Text after the digits voids the whole number: "6" gives 6, "6x" gives 0.
  return *end == '\0' ? value : 0;
}

void SetField(AttachedPort& port, const std::string& key, const std::string& value) {
  if (key == "host") port.Host = value;
  if (key == "port") port.Port = value;
  if (key == "busid") port.Busid = value;
  if (key == "speed") port.Speed = value;
  if (key == "product") port.Product = value;
  if (key == "status") port.Status = ParseStatus(value);
  if (key == "usbid") {
    // "1234:abcd" gives VID "1234" and PID "abcd"; without a colon the whole value becomes the VID
    // and the PID stays empty.
    const auto colon = value.find(':');
    port.VID = value.substr(0, colon);
    port.PID = colon == std::string::npos ? "" : value.substr(colon + 1);
  }
}

}  // namespace

std::vector<AttachedPort> ParsePortText(const std::string& text) {
  std::vector<AttachedPort> ports;
  for (const std::string& piece : utils::SplitText(text, '&')) {
    if (piece.empty()) continue;
    AttachedPort port;
    for (const std::string& field : utils::SplitText(piece, '#')) {
      const auto parts = utils::SplitText(field, '=');
      if (parts.size() >= 2) SetField(port, parts[0], parts[1]);
    }
    ports.push_back(port);
  }
  return ports;
}

std::pair<int, std::vector<AttachedPort>> ListAttachedPorts(const native::NativeApi& native) {
  std::vector<char> buffer(kPortBufferSize, '\0');
  const int result = native.list_imported_devices(-1, buffer.data(), kPortBufferSize);
  // Keeps the read below inside the buffer even if the call filled it to the last byte.
  buffer.back() = '\0';
  return {result, ParsePortText(buffer.data())};
}

std::pair<int, ConnectMap> AttachedPortsByKey(const native::NativeApi& native) {
  auto [result, ports] = ListAttachedPorts(native);
  ConnectMap map;
  for (auto& port : ports) map[DeviceKey(port.Host, port.Busid)] = port;
  return {result, map};
}

}  // namespace devices
