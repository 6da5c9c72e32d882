// Conversion of device-list records into the API's device records.
#include "boxes/remote_devices.h"

#include "attach/box_connection.h"
#include "usbip/usbip.h"
#include "utils/format_text.h"
#include "json/values.h"

namespace boxes {
namespace {

constexpr auto kListTimeout = std::chrono::seconds(3);

// Cuts zero bytes from both ends of a fixed-width field and keeps those in the middle. The bytes
// 0, '1', '-', '1', 0, 0 become "1-1", and a field of zeros only becomes the empty text.
template <size_t N>
std::string TrimZeros(const std::array<uint8_t, N>& field) {
  size_t begin = 0;
  size_t end = N;
  while (begin < end && field[begin] == 0) ++begin;
  while (end > begin && field[end - 1] == 0) --end;
  return std::string(field.begin() + begin, field.begin() + end);
}

// CompleteDevices uses this text to search both the settings lists and the map from PortsByKey, so
// its format must stay equal to the keys used there.
std::string DeviceKey(const std::string& host, const std::string& busid) { return utils::FormatText("%s:%s", host, busid); }

}  // namespace

// Differs from PortSpeedName at code 6, which gives an empty text here and "Unknown Speed" there.
// The bound must match the number of names.
std::string SpeedName(uint32_t code) {
  static const char* const kNames[] = {"Unknown Speed",
                                       "Low Speed(1.5Mbps)",
                                       "Full Speed(12Mbps)",
                                       "High Speed(480Mbps)",
                                       "Wireless",
                                       "Super Speed(5000Mbps)",
                                       ""};
  return code < 7 ? kNames[code] : kNames[0];
}

// Starts at 255 and lets each interface of another class overwrite the result, so the last such
// class wins. Classes 3, 255, 8 give 8; an empty list or one with only 255 gives 255.
int InterfaceClass(const std::vector<usbip::DeviceInterface>& interfaces) {
  int result = 255;
  for (const auto& interface : interfaces) {
    if (interface.bInterfaceClass != 255) result = interface.bInterfaceClass;
  }
  return result;
}

nlohmann::ordered_json ToJson(const RemoteDevice& d) {
  nlohmann::ordered_json out;
  out["host"] = d.host;
  out["busid"] = d.busid;
  out["pid"] = d.productId;
  out["vid"] = d.vendorId;
  out["product"] = d.product;
  out["vendor"] = d.vendor;
  out["IProduct"] = d.iProduct;  // capital I: the key the front-end reads
  out["path"] = d.path;
  out["speed"] = d.speed;
  out["status"] = d.status;
  out["serial"] = d.serial;
  out["bInterfaceClass"] = d.bInterfaceClass;
  out["clientHost"] = d.clientHost;
  // Written for every device: one that is not attached shows a record with empty texts and status
  // 0.
  out["portData"] = ToJson(d.portData);
  out["autoConnect"] = d.autoConnect;
  out["autoDisconnect"] = d.autoDisconnect;
  return out;
}

// Fills in only what the box's record and the name tables tell. The port data and the two
// automatic flags keep their defaults until CompleteDevices sets them.
RemoteDevice ConvertDevice(const std::string& host, const usbip::DeviceSummary& summary, const usbids::Tables& tables) {
  const auto& h = summary.header;
  RemoteDevice d;
  d.host = host;
  d.busid = TrimZeros(h.busId);
  d.iProduct = TrimZeros(h.product);
  d.path = TrimZeros(h.path);
  d.serial = TrimZeros(h.serial);
  d.clientHost = TrimZeros(h.clientHost);
  d.speed = SpeedName(h.speed);
  d.status = h.status;
  // Ids are padded to four lowercase hex digits, so 0x1a becomes "001a". The name lookup below
  // takes the numbers, not these texts.
  d.productId = utils::FormatText("%04x", h.idProduct);
  d.vendorId = utils::FormatText("%04x", h.idVendor);
  const auto names = usbids::LookupNames(tables, h.idVendor, h.idProduct);
  d.vendor = names.vendor;
  d.product = names.product;
  d.bInterfaceClass = InterfaceClass(summary.interfaces);
  return d;
}

// The host and the control address are separate because only the host goes into the records. The
// device keys therefore stay "host:busid", without the control port.
platform::Result<std::vector<RemoteDevice>> ListBoxDevicesAt(const std::string& host, const std::string& controlAddress) {
  const auto reply = usbip::MakeDeviceListRequest(controlAddress, kListTimeout).Fetch();
  if (!reply) return reply.Failure();
  // Taken once before the loop, so all devices of one answer are named from the same tables.
  const auto tables = usbids::CurrentTables();
  std::vector<RemoteDevice> devices;
  for (const auto& summary : *reply) devices.push_back(ConvertDevice(host, summary, *tables));
  return devices;
}

platform::Result<std::vector<RemoteDevice>> ListBoxDevices(const std::string& host) {
  return ListBoxDevicesAt(host, host + ":" + attach::kControlPort);
}

// Changes the devices in place by looking up each one's key. Keys are compared as text, so a box
// matches only if its host is written the same way in the settings and in the attached port.
void CompleteDevices(std::vector<RemoteDevice>& devices, const config::ServiceConfig& config, const ConnectMap& connectMap) {
  const std::vector<std::string> none;
  for (auto& d : devices) {
    const std::string key = DeviceKey(d.host, d.busid);
    // A list that was never set counts as empty, which leaves the flag false.
    d.autoConnect = json_codec::InSlice(key, config.autoConnectList.value_or(none));
    d.autoDisconnect = json_codec::InSlice(key, config.autoDisconnectList.value_or(none));
    const auto port = connectMap.find(key);
    // Without a matching port the record keeps the portData it came with.
    if (port != connectMap.end()) d.portData = port->second;
  }
}

platform::Result<std::vector<RemoteDevice>> ListCompletedDevices(const std::string& host, const ConnectMap& connectMap,
                                                                 const config::ServiceConfig& config) {
  auto listed = ListBoxDevices(host);
  // Only a successful listing is completed; a failure goes back to the caller as it came.
  if (listed) CompleteDevices(*listed, config, connectMap);
  return listed;
}

}  // namespace boxes
