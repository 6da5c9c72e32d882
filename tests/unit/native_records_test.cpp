// Native code texts, driver records and the attached-port text.
#include <gtest/gtest.h>

#include <cstring>

#include "native/codes.h"
#include "native/net.h"
#include "native/port_lines.h"
#include "native/vhci.h"

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace native;

TEST(NativeCodes, Texts) {
  EXPECT_EQ(err_code_text(-3), "ERR_NETWORK");
  EXPECT_EQ(err_code_text(-11), "ERR_ACCESS");
  // An unknown negative code is printed as its 32-bit two's complement in hex: 2^32 - 12 is
  // fffffff4.
  EXPECT_EQ(err_code_text(-12), "Unknown err code: fffffff4");
  EXPECT_EQ(err_code_text(0), "Unknown err code: 0");
  EXPECT_EQ(op_status_text(4), "ST_NODEV");
  EXPECT_EQ(op_status_text(9), "Unknown op_code_status code: 9");
}

TEST(NativeCodes, KeepaliveSetting) {
  // Leading blanks are skipped and text after the digits is ignored, while a text that does not
  // start with a number gives 0. The 32-digit text gives 0 as well, not a clamped or cut value;
  // nullptr stands for an unset variable.
  const std::pair<const char*, uint32_t> cases[] = {
      {"30", 30}, {"  45s", 45}, {"0", 0}, {"x30", 0}, {"", 0}, {nullptr, 0}, {"12345678901234567890123456789012", 0},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(KeepaliveSeconds(text), seconds) << (text ? text : "unset");
}

// With a time for an unset variable (reconnecting devices), only a missing variable takes it.
TEST(NativeCodes, KeepaliveWhenTheSettingIsUnset) {
  struct Case {
    const char* text;
    uint32_t unset;
    uint32_t seconds;
  };
  const Case cases[] = {
      {nullptr, 30, 30}, {nullptr, 0, 0}, {"5", 30, 5}, {"", 30, 0}, {"x30", 30, 0}, {"0", 30, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EffectiveKeepaliveSeconds(c.text, c.unset), c.seconds) << (c.text ? c.text : "unset") << " " << c.unset;
  }
}

TEST(DriverRecords, PluginRecordLayout) {
  PluginInfo info(32);
  auto& bytes = info.Bytes();
  ASSERT_EQ(bytes.size(), 399u);
  // The record's own size is stored low byte first: 399 is 0x18F, so byte 80 holds 0x8F and byte
  // 81 holds 0x01.
  EXPECT_EQ(bytes[80] | bytes[81] << 8, 399);
  // Longer than the field on purpose: unit k of the serial lies at 90 + 2k, and the text must be
  // cut after 126 units so that a zero unit follows.
  const std::string serial(200, 'S');
  info.Fill(0x00010002, serial.c_str(), "1-1.2", "192.168.1.20");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.data())), "1-1.2");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.data() + 32)), "192.168.1.20");
  // The device id is little-endian from byte 84, so 0x00010002 puts 02 at 84 and 01 at 86.
  EXPECT_EQ(bytes[84], 0x02);
  EXPECT_EQ(bytes[86], 0x01);
  EXPECT_EQ(bytes[90 + 2 * 125], 'S');  // the 126th UTF-16 unit
  EXPECT_EQ(bytes[90 + 2 * 126], 0);    // and nothing after it
  PluginInfo small(0);                  // room for the 376 bytes the driver writes back
  EXPECT_EQ(small.Bytes().size(), static_cast<size_t>(VHCI_PLUGIN_REPLY_SIZE));
  // The stored size stays 367, the 399 above less its 32 extra bytes, although the buffer itself
  // is larger.
  EXPECT_EQ(small.Bytes()[80], 367 % 256);
}

TEST(DriverRecords, ImportedDevicesEndAtTheFirstNegativePort) {
  // The zero fill also ends the texts, since the copies below bring no terminator of their own.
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
  // A negative port ends the list rather than being skipped: the filled record after it must not
  // be returned, even though the parser is told there are four.
  record(2, -1, 0);
  record(3, 2, 6);
  const auto devices = ParseImportedDevices(data.data(), 4);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].port, 1);
  EXPECT_EQ(devices[0].vendor, 0x1234);
  EXPECT_EQ(devices[0].busid, "1-1");
  EXPECT_EQ(devices[0].host, "10.0.0.2");
}

TEST(PortLines, FormatAndAppendRules) {
  const ImportedDevice d{0, 6, 0x1234, 0xabcd, 3, "1-1.2", "192.168.1.20"};
  EXPECT_EQ(format_port_line(d, "unknown vendor:unknown product"),
            "port=00#status=6#speed=High Speed(480Mbps)#usbid=1234:abcd#product=unknown vendor:unknown product#"
            "busid=1-1.2#host=192.168.1.20&");
  EXPECT_EQ(speed_text(9), "Unknown Speed");
  const std::vector<ImportedDevice> devices = {d, {1, 4, 1, 1, 2, "1-3", "h"}, {2, 2, 1, 1, 2, "1-4", "h"}};
  char buffer[8196] = "";
  EXPECT_EQ(AppendPortLines(devices, -1, buffer, sizeof buffer), LIST_OK);
  EXPECT_EQ(std::string(buffer).find("port=01"), std::string::npos);  // status 4 is not listed
  EXPECT_NE(std::string(buffer).find("&port=02#status=2#"), std::string::npos);
  char single[8196] = "";
  EXPECT_EQ(AppendPortLines(devices, 2, single, sizeof single), LIST_OK);
  EXPECT_EQ(std::string(single).rfind("port=02#", 0), 0u);
  EXPECT_EQ(AppendPortLines(devices, 1, single, sizeof single), LIST_OK);  // exists, status 4: no line
  // A port that is not in the list at all gives a different result from one that is there but has
  // no line to show, as port 1 above.
  EXPECT_EQ(AppendPortLines(devices, 7, single, sizeof single), LIST_NO_RECORDS);
  // A line that does not fit is left out whole: the buffer stays empty, the result is still
  // LIST_OK, and only stderr tells of it. Capturing has to start before the call.
  char tiny[10] = "";
  testing::internal::CaptureStderr();
  EXPECT_EQ(AppendPortLines(devices, -1, tiny, sizeof tiny), LIST_OK);
  EXPECT_EQ(std::string(tiny), "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("bramble: error: buffer overflow\n\n"), std::string::npos);
}

#ifndef _WIN32
// Linux counts keep-alive times in whole seconds; the emulated values come out rounded down.
TEST(NativeSockets, KeepaliveFollowsTheEnvironment) {
  // The idle time is half the setting and the interval a twentieth: 30 gives 15 and 1.5, cut to 1;
  // 600 gives 300 and 30. Zero, unreadable and unset values leave the usual Linux 7200 and 75,
  // with keep-alive still on.
  const struct {
    const char* value;
    int idle;
    int interval;
  } cases[] = {{"30", 15, 1}, {"600", 300, 30}, {"0", 7200, 75}, {"abc", 7200, 75}, {nullptr, 7200, 75}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("KEEPALIVE_TIMEOUT", c.value, 1);
    } else {
      unsetenv("KEEPALIVE_TIMEOUT");
    }
    // A new socket for each row, as options set for an earlier row would stay on a shared one.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    native::set_keepalive(fd);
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
  unsetenv("KEEPALIVE_TIMEOUT");
}
#endif
