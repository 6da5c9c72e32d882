// Turning device-list records into the API's device records.
#include "boxes/remote_devices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

using boxes::ConvertDevice;
using usbip::DeviceSummary;

namespace {

usbids::Tables Names() {
  std::istringstream in("0001  Vendor One\n\t0002  Product Two\n0781  SanDisk Corp.\n\t5567  Cruzer Blade\n");
  return std::move(*usbids::ParseIDs(in));
}

template <size_t N>
void Put(std::array<uint8_t, N>& field, const std::string& bytes) {
  std::memcpy(field.data(), bytes.data(), bytes.size());
}

DeviceSummary Summary() {
  DeviceSummary s;
  Put(s.header.busId, "1-1");
  Put(s.header.path, std::string("\0\0/sys/devices/usb1/1-1", 24));
  Put(s.header.serial, std::string("AB\0CD", 5));  // a zero between other bytes stays
  Put(s.header.product, "Cruzer");
  Put(s.header.clientHost, "192.168.1.20");
  s.header.idVendor = 0x0781;
  s.header.idProduct = 0x5567;
  s.header.speed = 3;
  s.header.status = -2;
  return s;
}

}  // namespace

TEST(RemoteDevices, ConvertsARecordWithAllMembersInOrder) {
  const auto d = ConvertDevice("10.0.0.2", Summary(), Names());
  EXPECT_EQ(boxes::ToJson(d).dump(),
            R"x({"host":"10.0.0.2","busid":"1-1","pid":"5567","vid":"0781","product":"Cruzer Blade",)x"
            R"x("vendor":"SanDisk Corp.","IProduct":"Cruzer","path":"/sys/devices/usb1/1-1",)x"
            R"x("speed":"High Speed(480Mbps)","status":-2,"serial":"AB\u0000CD","bInterfaceClass":255,)x"
            R"x("clientHost":"192.168.1.20","portData":{"host":"","busid":"","port":"","speed":"","pid":"",)x"
            R"x("vid":"","product":"","status":0},"autoConnect":false,"autoDisconnect":false})x");
}

TEST(RemoteDevices, IdsAndNames) {
  const usbids::Tables names = Names();
  const struct {
    uint16_t vendor, product;
    const char *vid, *pid, *vendorName, *productName;
  } cases[] = {
      {1, 0xffff, "0001", "ffff", "Vendor One", "Unknown"},
      {1, 2, "0001", "0002", "Vendor One", "Product Two"},
      {0xabcd, 2, "abcd", "0002", "Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    DeviceSummary s;
    s.header.idVendor = c.vendor;
    s.header.idProduct = c.product;
    const auto d = ConvertDevice("h", s, names);
    EXPECT_EQ(d.vendorId, c.vid);
    EXPECT_EQ(d.productId, c.pid);
    EXPECT_EQ(d.vendor, c.vendorName);
    EXPECT_EQ(d.product, c.productName);
  }
  DeviceSummary s;
  s.header.idVendor = 1;
  EXPECT_EQ(ConvertDevice("h", s, usbids::Tables{}).vendor, "Unknown");  // no database loaded
}

TEST(RemoteDevices, SpeedNames) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "Unknown Speed"},
      {1, "Low Speed(1.5Mbps)"},
      {2, "Full Speed(12Mbps)"},
      {3, "High Speed(480Mbps)"},
      {4, "Wireless"},
      {5, "Super Speed(5000Mbps)"},
      {6, ""},
      {7, "Unknown Speed"},
      {0xFFFFFFFF, "Unknown Speed"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(boxes::SpeedName(code), name) << code;
}

TEST(RemoteDevices, InterfaceClassIsTheLastOneThatIsNotVendorSpecific) {
  const std::pair<std::vector<uint8_t>, int> cases[] = {
      {{3, 8}, 8}, {{8, 255}, 8}, {{255, 255}, 255}, {{}, 255}, {{255, 3, 255}, 3},
  };
  for (const auto& [classes, expected] : cases) {
    std::vector<usbip::DeviceInterface> interfaces;
    for (uint8_t c : classes) interfaces.push_back({c, 0, 0, 0});
    EXPECT_EQ(boxes::InterfaceClass(interfaces), expected);
  }
}

TEST(RemoteDevices, FlagsAndPortDataFollowTheDeviceKey) {
  DeviceSummary s = Summary();
  std::vector<boxes::RemoteDevice> devices = {ConvertDevice("10.0.0.2", s, Names()), ConvertDevice("box.local", s, Names())};
  config::ServiceConfig record;
  record.autoConnectList = std::vector<std::string>{"10.0.0.2:1-1"};
  record.autoDisconnectList = std::vector<std::string>{"10.0.0.2:1-1", "other:1-1"};
  boxes::ConnectMap ports;
  ports["10.0.0.2:1-1"] = boxes::AttachedPort{"10.0.0.2", "1-1", "01", "High Speed(480Mbps)", "5567", "0781", "Cruzer", 6};
  boxes::CompleteDevices(devices, record, ports);
  EXPECT_TRUE(devices[0].autoConnect);
  EXPECT_TRUE(devices[0].autoDisconnect);
  EXPECT_EQ(devices[0].portData.port, "01");
  EXPECT_EQ(devices[0].portData.status, 6);
  // The same box under another host text is another device key.
  EXPECT_FALSE(devices[1].autoConnect);
  EXPECT_FALSE(devices[1].autoDisconnect);
  EXPECT_EQ(devices[1].portData.port, "");
}
