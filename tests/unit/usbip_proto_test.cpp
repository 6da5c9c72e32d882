// Control records byte for byte, their text forms, and reading a device-list reply.
#include <gtest/gtest.h>

#include <cstring>

#include "usbip/devlist_reader.h"
#include "usbip/proto.h"

using namespace usbip;

namespace {

// Takes ints so that tests can list plain literals without casts; each value is cut to its low
// eight bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Copies the text without a terminating zero and leaves the rest of the field as the default
// record has it. The id must not be longer than the 32-byte field, since nothing here checks it.
DeviceSummaryHeader Device(const char* busid, uint8_t interfaces) {
  DeviceSummaryHeader d;
  std::memcpy(d.busId.data(), busid, std::strlen(busid));
  d.idVendor = 0x0781;
  d.bNumInterfaces = interfaces;
  return d;
}

// Packs a whole reply. The count comes from the caller and each interface number from the device's
// header, neither from the vectors' sizes, so a test can announce more than it supplies.
std::vector<uint8_t> Reply(uint32_t count, const std::vector<DeviceSummary>& devices) {
  std::vector<uint8_t> out;
  Pack(OpRepDevlist{{1, kOpRepDevlist, 0}, count}, out);
  for (const auto& d : devices) {
    Pack(d.header, out);
    for (const auto& i : d.interfaces) Pack(i, out);
  }
  return out;
}

}  // namespace

// A default request already carries its version, command and zero status. Numbers go out most
// significant byte first: 0x0001, 0x8005, then four zero bytes.
TEST(ControlRecords, DeviceListRequestIsExactlyEightBytes) {
  std::vector<uint8_t> out;
  Pack(OpReqDevlist{}, out);
  EXPECT_EQ(out, Bytes({0x00, 0x01, 0x80, 0x05, 0x00, 0x00, 0x00, 0x00}));
}

TEST(ControlRecords, ReplyStartAnnouncesTheCount) {
  const auto bytes = Bytes({0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02});
  const auto reply = UnpackOpRepDevlist(bytes.data());
  EXPECT_EQ(reply.header.version, 1);
  EXPECT_EQ(reply.header.commandCode, kOpRepDevlist);
  EXPECT_EQ(reply.numDevices, 2u);
}

// Builds a record by hand, so that an error made alike in packing and unpacking cannot hide. The
// 24 bytes from offset 288 end where the status begins, at 312; the client host takes the last 64
// bytes, from 828.
TEST(ControlRecords, DeviceRecordFieldsSitAtTheirOffsets) {
  std::vector<uint8_t> bytes(DeviceSummaryHeader::kSize, 0);
  std::memset(bytes.data() + 256, 'b', 32);  // a busId of 32 non-zero bytes, no terminating zero
  const uint8_t numbers[] = {0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 3, 0x07, 0x81, 0x55, 0x67, 0x01, 0x00, 9, 8, 7, 1, 1, 2};
  std::memcpy(bytes.data() + 288, numbers, sizeof numbers);
  const struct {
    uint8_t status[4];
    // The status is signed: FF FF FF FE must read as -2, not as 4294967294.
    int32_t expected;
  } statuses[] = {{{0xFF, 0xFF, 0xFF, 0xFE}, -2}, {{0, 0, 0, 1}, 1}};
  for (const auto& s : statuses) {
    std::memcpy(bytes.data() + 312, s.status, 4);
    bytes[828] = 'h';
    const auto d = UnpackDeviceSummaryHeader(bytes.data());
    EXPECT_EQ(d.status, s.expected);
    // Built from begin and end because the field has no terminating zero to stop at.
    EXPECT_EQ(std::string(d.busId.begin(), d.busId.end()), std::string(32, 'b'));
    EXPECT_EQ(d.busnum, 2u);
    EXPECT_EQ(d.devnum, 7u);
    EXPECT_EQ(d.speed, 3u);
    EXPECT_EQ(d.idVendor, 0x0781);
    EXPECT_EQ(d.idProduct, 0x5567);
    EXPECT_EQ(d.bcdDevice, 0x0100);
    EXPECT_EQ(d.bDeviceClass, 9);
    EXPECT_EQ(d.bNumInterfaces, 2);
    EXPECT_EQ(d.clientHost[0], 'h');
    std::vector<uint8_t> again;
    Pack(d, again);
    // Packing again must give the same bytes, which also covers fields without a check of their
    // own, such as the subclass and protocol bytes 8 and 7.
    EXPECT_EQ(again, bytes);
  }
}

// A known command prints its name and 0x8006 falls back to hex digits. Vendor 0x0781 appears in
// decimal as 1921, while bcdDevice is hex without leading zeros.
TEST(ControlRecords, TextForms) {
  EXPECT_EQ(ToString(ControlHeader{1, 0x8005, 0}),
            "USBIPControlHeader{ Version: 0x0001, Command: USBIP_COMMAND_OP_REQ_DEVLIST, Status: 0x00000000 }");
  EXPECT_EQ(ToString(ControlHeader{0x111, 0x8006, 0xFFFFFFFE}),
            "USBIPControlHeader{ Version: 0x0111, Command: 0x8006, Status: 0xfffffffe }");
  EXPECT_EQ(ToString(DeviceInterface{8, 6, 80, 0}),
            "USBIPDeviceInterface{ BInterfaceClass: 8, BInterfaceSubclass 6, BInterfaceProtocol 80, Padding: 0}");
  DeviceSummaryHeader d = Device("1-1", 1);
  d.status = -2;
  d.bcdDevice = 0x1a0;
  // Text fields print at full width, zero bytes included: "1-1" and 29 zeros make up the 32 bytes
  // of the bus id.
  const std::string zeros29(29, '\0');
  const std::string text = ToString(d);
  EXPECT_NE(text.find("BusId: \"1-1" + zeros29 +
                      "\", Busnum: 0, Devnum 0, Speed 0, IdVendor: 1921, IdProduct: 0, "
                      "BcdDevice: 0x1a0, BDeviceClass: 0"),
            std::string::npos);
  EXPECT_NE(text.find("BNumInterfaces: 1, Status: -2, Serial: " + std::string(256, '\0') + ", Product: "), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the text.
  EXPECT_EQ(text.rfind("USBIPDeviceSummaryHeader{ Path: \"" + std::string(256, '\0') + "\", ", 0), 0u);
  const std::string tail = "ClientHost: " + std::string(64, '\0') + "}";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(DevListReader, ReadsEveryEntryWithItsInterfaces) {
  const std::vector<DeviceSummary> devices = {
      {Device("1-1", 2), {{8, 6, 80, 0}, {3, 1, 1, 0}}},
      {Device("1-2", 0), {}},  // no interfaces: the next record follows at once
      {Device("2-1", 1), {{255, 0, 0, 9}}},
  };
  const auto bytes = Reply(3, devices);
  MemoryReader reader(bytes.data(), bytes.size());
  const auto result = ReadDevList(reader);
  ASSERT_TRUE(result) << result.Failure().Text();
  ASSERT_EQ(result->size(), 3u);
  EXPECT_EQ((*result)[0].interfaces.size(), 2u);
  EXPECT_EQ((*result)[0].interfaces[1].bInterfaceClass, 3);
  EXPECT_TRUE((*result)[1].interfaces.empty());
  EXPECT_EQ((*result)[2].header.busId[0], '2');
  EXPECT_EQ((*result)[2].interfaces[0].padding, 9);
}

// Where the bytes stop decides the error: between two records it is "EOF", inside one it is
// "unexpected EOF". This holds even when the announced count or interface number promises more.
TEST(DevListReader, ShortRepliesFailWithTheReadersError) {
  const std::vector<DeviceSummary> two = {{Device("1-1", 1), {{8, 0, 0, 0}}}, {Device("1-2", 2), {{3, 0, 0, 0}, {3, 0, 0, 0}}}};
  const auto full = Reply(2, two);
  struct Case {
    size_t keep;
    platform::ErrorKind kind;
    const char* error;
  };
  using platform::ErrorKind;
  // Sizes add up from 12 bytes for the reply's start, 892 for a device record and 4 for each
  // interface. The first device is 892 + 4 = 896 bytes, and the full reply is 12 + 896 + 892 + 8 =
  // 1808.
  const Case cases[] = {
      {0, ErrorKind::kPeerClosed, "EOF"},
      {5, ErrorKind::kTruncated, "unexpected EOF"},
      {12, ErrorKind::kPeerClosed, "EOF"},                      // count announced, nothing follows
      {12 + 892 + 2, ErrorKind::kTruncated, "unexpected EOF"},  // cut inside the first device's interfaces
      {12 + 896, ErrorKind::kPeerClosed, "EOF"},                // first device complete
      {12 + 896 + 892 + 4, ErrorKind::kPeerClosed, "EOF"},      // the second device lacks its last interface record
      {12 + 896 + 892 + 6, ErrorKind::kTruncated, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    MemoryReader reader(full.data(), c.keep);
    const auto result = ReadDevList(reader);
    EXPECT_TRUE(result.Failure().Is(c.kind)) << c.keep;
    EXPECT_EQ(result.Failure().Text(), c.error) << c.keep;
  }
  // The uncut reply must succeed, which shows that the failures above come from the cuts and not
  // from the data.
  MemoryReader whole(full.data(), full.size());
  const auto result = ReadDevList(whole);
  ASSERT_TRUE(result) << result.Failure().Text();
  EXPECT_EQ(result->size(), 2u);
}

// The limit itself, 4096, is still accepted, so reading begins and ends with "EOF" after the one
// entry supplied. One more is refused with a different kind, although the same single entry
// follows, so the count alone decides.
TEST(DevListReader, ClaimedCountCostsOnlyWhatArrivesAndIsBounded) {
  struct Case {
    uint32_t count;
    platform::ErrorKind kind;
    std::string error;
  };
  using platform::ErrorKind;
  const Case cases[] = {
      {usbip::kMaxListedDevices, ErrorKind::kPeerClosed, "EOF"},  // one entry read, then the reply ends
      {usbip::kMaxListedDevices + 1, ErrorKind::kTooLarge, "device list of 4097 devices is longer than any box's"},
      {0xFFFFFFFF, ErrorKind::kTooLarge, "device list of 4294967295 devices is longer than any box's"},
  };
  for (const auto& c : cases) {
    const auto bytes = Reply(c.count, {{Device("1-1", 0), {}}});
    MemoryReader reader(bytes.data(), bytes.size());
    const auto result = ReadDevList(reader);
    EXPECT_TRUE(result.Failure().Is(c.kind)) << c.count;
    EXPECT_EQ(result.Failure().Text(), c.error);
  }
}

// A count of zero leaves just the 12-byte start. Having no further bytes is then a complete reply,
// not the "EOF" that a larger count would give.
TEST(DevListReader, NoDevicesIsAnEmptyListWithoutError) {
  const auto bytes = Reply(0, {});
  MemoryReader reader(bytes.data(), bytes.size());
  const auto result = ReadDevList(reader);
  ASSERT_TRUE(result) << result.Failure().Text();
  EXPECT_TRUE(result->empty());
}
