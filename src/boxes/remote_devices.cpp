// Conversion of device-list records into the API's device records.
#include "boxes/remote_devices.h"

#include "attach/box_connection.h"
#include "usbip/usbip.h"
#include "utils/format_text.h"
#include "json/values.h"

namespace boxes {
namespace {

constexpr auto kListTimeout = std::chrono::seconds(3);

template <size_t N>
std::string TrimZeros(const std::array<uint8_t, N>& field) {
  size_t begin = 0;
  size_t end = N;
  while (begin < end && field[begin] == 0) ++begin;
  while (end > begin && field[end - 1] == 0) --end;
  return std::string(field.begin() + begin, field.begin() + end);
}

std::string DeviceKey(const std::string& host, const std::string& busid) { return utils::FormatText("%s:%s", host, busid); }

}  // namespace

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

int InterfaceClass(const std::vector<usbip::USBIPDeviceInterface>& interfaces) {
  int result = 255;
  for (const auto& interface : interfaces) {
    if (interface.BInterfaceClass != 255) result = interface.BInterfaceClass;
  }
  return result;
}

nlohmann::ordered_json ToJson(const RemoteDevice& d) {
  nlohmann::ordered_json out;
  out["host"] = d.Host;
  out["busid"] = d.Busid;
  out["pid"] = d.PID;
  out["vid"] = d.VID;
  out["product"] = d.Product;
  out["vendor"] = d.Vendor;
  out["IProduct"] = d.IProduct;  // capital I: the key the front-end reads
  out["path"] = d.Path;
  out["speed"] = d.Speed;
  out["status"] = d.Status;
  out["serial"] = d.Serial;
  out["bInterfaceClass"] = d.BInterfaceClass;
  out["clientHost"] = d.ClientHost;
  out["portData"] = ToJson(d.PortData);
  out["autoConnect"] = d.AutoConnect;
  out["autoDisconnect"] = d.AutoDisconnect;
  return out;
}

RemoteDevice ConvertDevice(const std::string& host, const usbip::USBIPDeviceSummary& summary, const usbids::Tables& tables) {
  const auto& h = summary.Header;
  RemoteDevice d;
  d.Host = host;
  d.Busid = TrimZeros(h.BusId);
  d.IProduct = TrimZeros(h.Product);
  d.Path = TrimZeros(h.Path);
  d.Serial = TrimZeros(h.Serial);
  d.ClientHost = TrimZeros(h.ClientHost);
  d.Speed = SpeedName(h.Speed);
  d.Status = h.Status;
  d.PID = utils::FormatText("%04x", h.IdProduct);
  d.VID = utils::FormatText("%04x", h.IdVendor);
  const auto names = usbids::LookupNames(tables, h.IdVendor, h.IdProduct);
  d.Vendor = names.vendor;
  d.Product = names.product;
  d.BInterfaceClass = InterfaceClass(summary.DeviceInterface);
  return d;
}

platform::Result<std::vector<RemoteDevice>> ListBoxDevicesAt(const std::string& host, const std::string& controlAddress) {
  const auto reply = usbip::MakeDeviceListRequest(controlAddress, kListTimeout).Fetch();
  if (!reply) return reply.Failure();
  const auto tables = usbids::CurrentTables();
  std::vector<RemoteDevice> devices;
  for (const auto& summary : *reply) devices.push_back(ConvertDevice(host, summary, *tables));
  return devices;
}

platform::Result<std::vector<RemoteDevice>> ListBoxDevices(const std::string& host) {
  return ListBoxDevicesAt(host, host + ":" + attach::kControlPort);
}

void CompleteDevices(std::vector<RemoteDevice>& devices, const config::ServiceConfig& config, const ConnectMap& connectMap) {
  const std::vector<std::string> none;
  for (auto& d : devices) {
    const std::string key = DeviceKey(d.Host, d.Busid);
    d.AutoConnect = json_codec::InSlice(key, config.autoConnectList.value_or(none));
    d.AutoDisconnect = json_codec::InSlice(key, config.autoDisconnectList.value_or(none));
    const auto port = connectMap.find(key);
    if (port != connectMap.end()) d.PortData = port->second;
  }
}

platform::Result<std::vector<RemoteDevice>> getRemoteDeviceList(const std::string& host, const ConnectMap& connectMap,
                                                                const config::ServiceConfig& config) {
  auto listed = ListBoxDevices(host);
  if (listed) CompleteDevices(*listed, config, connectMap);
  return listed;
}

}  // namespace boxes
