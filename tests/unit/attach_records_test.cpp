// Reply status names, keep-alive settings, the control device's records and the attached-port
// record.
#include <gtest/gtest.h>

#include <cstring>

#include "attach/box_connection.h"
#include "attach/control_device.h"
#include "attach/device_operations.h"
#include "boxes/attached_port.h"

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace attach;

// A code without a name keeps its number in the text, so the log still tells what the box
// answered.
TEST(ReplyStatus, Names) {
  EXPECT_EQ(usbip::ReplyStatusName(4), "ST_NODEV");
  EXPECT_EQ(usbip::ReplyStatusName(2), "ST_DEV_BUSY");
  EXPECT_EQ(usbip::ReplyStatusName(9), "Unknown op_code_status code: 9");
}

// Leading blanks are skipped and reading stops at the first character that is not a digit, so "
// 45s" gives 45. Text without a leading number gives 0, and so does a number far too long for 32
// bits.
TEST(BoxConnections, KeepaliveSetting) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"30", 30}, {"  45s", 45}, {"0", 0}, {"x30", 0}, {"", 0}, {nullptr, 0}, {"12345678901234567890123456789012", 0},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(KeepaliveSeconds(text), seconds) << (text ? text : "unset");
}

// With a time for an unset variable (reconnecting devices), only a missing variable takes it.
TEST(BoxConnections, KeepaliveWhenTheSettingIsUnset) {
  struct Case {
    const char* text;
    uint32_t unset;
    uint32_t seconds;
  };
  const Case cases[] = {
      {nullptr, 30, 30}, {nullptr, 0, 0}, {"5", 30, 5}, {"", 30, 0}, {"x30", 30, 0}, {"0", 30, 0},
  };
  for (const auto& c : cases) {
    // Keeps "not set" apart from "set to nothing useful": an empty text becomes 0 and stays 0 even
    // when the time for an unset variable is 30.
    const auto setting = c.text ? std::optional<uint32_t>(KeepaliveSeconds(c.text)) : std::nullopt;
    EXPECT_EQ(EffectiveKeepaliveSeconds(setting, c.unset), c.seconds) << (c.text ? c.text : "unset") << " " << c.unset;
  }
}

// The record is 367 bytes plus the size passed in, so 32 gives 399, stored low byte first at
// offset 80.
TEST(DriverRecords, PluginRecordLayout) {
  PluginRecord info(32);
  auto& bytes = info.Bytes();
  ASSERT_EQ(bytes.size(), 399u);
  EXPECT_EQ(bytes[80] | bytes[81] << 8, 399);
  const std::string serial(200, 'S');
  // The number is split into two little-endian halves: 0x0002 lands at offset 84 and 0x0001 at 86.
  // The 200-character serial is cut to 126 units of two bytes from offset 90.
  info.Fill(0x00010002, serial, "1-1.2", "192.168.1.20");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.data())), "1-1.2");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.data() + 32)), "192.168.1.20");
  EXPECT_EQ(bytes[84], 0x02);
  EXPECT_EQ(bytes[86], 0x01);
  EXPECT_EQ(bytes[90 + 2 * 125], 'S');  // the 126th UTF-16 unit
  EXPECT_EQ(bytes[90 + 2 * 126], 0);    // and nothing after it
  PluginRecord small(0);                // room for the 376 bytes the driver writes back
  EXPECT_EQ(small.Bytes().size(), static_cast<size_t>(VHCI_PLUGIN_REPLY_SIZE));
  // The length field still says 367, although the buffer is larger to hold the reply.
  EXPECT_EQ(small.Bytes()[80], 367 % 256);
}

// A negative port ends the list. The fourth record is valid by itself, but it is dropped because
// it follows the one with port -1.
TEST(DriverRecords, ImportedDevicesEndAtTheFirstNegativePort) {
  std::vector<uint8_t> data(4 * VHCI_RECORD_SIZE, 0);
  auto record = [&](size_t i, int8_t port, uint32_t status) {
    uint8_t* r = data.data() + i * VHCI_RECORD_SIZE;
    r[0] = static_cast<uint8_t>(port);
    r[4] = static_cast<uint8_t>(status);
    r[8] = 0x34;
    r[9] = 0x12;
    r[12] = 3;
    std::memcpy(r + 13, "1-1", 3);
    std::memcpy(r + 45, "10.0.0.2", 8);
  };
  record(0, 0, 6);
  record(1, 1, 6);
  record(2, -1, 0);
  record(3, 2, 6);
  const auto devices = ParsePortRecords(data.data(), 4);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].port, 1);
  EXPECT_EQ(devices[0].vendor, 0x1234);
  EXPECT_EQ(devices[0].busid, "1-1");
  EXPECT_EQ(devices[0].host, "10.0.0.2");
}

// The port is written with two digits, and both ids as four hex digits.
TEST(AttachedPorts, FormatsAndWhichPortsAreListed) {
  const ImportedDevice d{0, 6, 0x1234, 0xabcd, 3, "1-1.2", "192.168.1.20"};
  const boxes::AttachedPort port = boxes::ToAttachedPort(d);
  EXPECT_EQ(boxes::ToJson(port).dump(),
            R"x({"host":"192.168.1.20","busid":"1-1.2","port":"00","speed":"High Speed(480Mbps)","pid":"abcd","vid":"1234",)x"
            R"x("product":"unknown vendor:unknown product","status":6})x");
  EXPECT_EQ(boxes::PortSpeedName(9), "Unknown Speed");
  // Free ports (4) and devices without an address yet (5) are not listed.
  const std::vector<ImportedDevice> devices = {
      d, {1, 4, 1, 1, 2, "1-3", "h"}, {2, 2, 1, 1, 2, "1-4", "h"}, {3, 5, 1, 1, 2, "1-5", "h"}};
  // The statuses are 6, 4, 2 and 5 for ports 0 to 3, which leaves ports 0 and 2.
  std::vector<int> listed;
  for (const auto& device : DevicesInUse(devices)) listed.push_back(device.port);
  EXPECT_EQ(listed, (std::vector<int>{0, 2}));
}

#ifndef _WIN32
// Linux counts keep-alive times in whole seconds; the emulated values come out rounded down.
TEST(BoxConnections, KeepaliveFollowsTheSetting) {
  // Idle time is half the setting and the interval a twentieth: 600 gives 300 and 30, while 30
  // gives 15 and 1.5, cut to 1. The other rows expect 7200 and 75, the usual Linux defaults, with
  // keep-alive still on.
  const struct {
    const char* value;
    int idle;
    int interval;
  } cases[] = {{"30", 15, 1}, {"600", 300, 30}, {"0", 7200, 75}, {"abc", 7200, 75}, {nullptr, 7200, 75}};
  for (const auto& c : cases) {
    BoxConnectionSettings settings;
    if (c.value) settings.keepaliveSetting = KeepaliveSeconds(c.value);
    // The settings are shared by the whole process, and SetKeepalive reads them, so this must come
    // first.
    ConfigureBoxConnections(settings);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    SetKeepalive(fd);
    int on = 0, idle = 0, interval = 0;
    socklen_t size = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &size);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &size);
    ::close(fd);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(idle, c.idle) << (c.value ? c.value : "unset");
    EXPECT_EQ(interval, c.interval) << (c.value ? c.value : "unset");
  }
  // Puts the defaults back so that later tests do not inherit the last row.
  ConfigureBoxConnections({});
}
#endif
