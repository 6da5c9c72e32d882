// The import, submit and release exchanges byte for byte: each request the client sends, and what
// it reads from each reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "usbip/proto.h"

using namespace usbip;

namespace {

using Bytes = std::vector<uint8_t>;

// Hex digits in pairs; blanks only group them for the reader.
Bytes Hex(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The 32-byte bus id field as a box expects it: the text, then zero bytes up to 32.
Bytes Field(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.resize(32, 0);
  return out;
}

const std::string k31 = "1-1.2.3.4.5.6.7.8.9.10.11.12.13";           // 31 bytes
const std::string k32 = "1-1.2.3.4.5.6.7.8.9.10.11.12.13.";          // 32 bytes
const std::string k40 = "1-1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16";  // 40 bytes

}  // namespace

// Import and release name the device alike: a bus id that does not fit is cut to the field, never
// to 31 bytes, which would name the device whose bus id is that shorter text.
TEST(UsbipExchanges, ImportAndReleaseRequestsByteForByte) {
  ASSERT_EQ(std::vector<size_t>({k31.size(), k32.size(), k40.size()}), std::vector<size_t>({31, 32, 40}));
  const Bytes importHeader = Hex("0001 8003 00000000");
  const Bytes releaseHeader = Hex("0001 8006 00000000");
  struct Case {
    std::string busid;
    Bytes field;  // the 32 bytes after the header
  };
  const Case cases[] = {
      {"1-1", Hex("312d31 00000000000000000000000000000000000000000000000000000000 00")},
      {"", Bytes(32, 0)},
      {k31, Field(k31)},                            // 31 bytes and a terminating zero
      {k32, Bytes(k32.begin(), k32.end())},         // fills the field, no terminating zero
      {k40, Bytes(k40.begin(), k40.begin() + 32)},  // cut to the field
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("bus id \"" + c.busid + "\"");
    ASSERT_EQ(c.field.size(), 32u);
    Bytes import, release;
    Pack(MakeImportRequest(c.busid), import);
    Pack(MakeReleaseRequest(c.busid), release);
    EXPECT_EQ(import, Concat(importHeader, c.field));
    EXPECT_EQ(release, Concat(releaseHeader, c.field));
    EXPECT_EQ(import.size(), OpReqImport::kSize);
    EXPECT_EQ(release.size(), OpReqRelease::kSize);
  }
}

TEST(UsbipExchanges, ImportReplies) {
  struct Case {
    const char* name;
    Bytes header;
    std::string recordBusId;  // written into the record's 32-byte field, cut to 32
    Bytes numbers;            // busnum and devnum, at record offset 288
    const char* requested;
    uint16_t version;
    uint16_t command;
    uint32_t status;
    uint32_t devid;
    bool sameBusId;
    std::string busIdText;
  };
  const Case cases[] = {
      {"the device", Hex("0001 0003 00000000"), "1-1", Hex("00000001 00000002"), "1-1", 1, 0x0003, 0, 0x00010002, true, "1-1"},
      {"busy", Hex("0001 0003 00000002"), "1-1", Hex("00000000 00000000"), "1-1", 1, 0x0003, 2, 0, true, "1-1"},
      {"another device", Hex("0001 0003 00000000"), "wrong-1-1", Hex("00000003 00000004"), "1-1", 1, 0x0003, 0, 0x00030004, false,
       "wrong-1-1"},
      {"a bus id that starts like the one asked for", Hex("0001 0003 00000000"), "1-1", Hex("00000001 00000002"), "1-1.2", 1,
       0x0003, 0, 0x00010002, false, "1-1"},
      {"a 32-byte bus id", Hex("0001 0003 00000000"), k32, Hex("00000001 00000002"), k32.c_str(), 1, 0x0003, 0, 0x00010002, true,
       k32},
      {"a 32-byte bus id for a longer one asked for", Hex("0001 0003 00000000"), k40, Hex("00000001 00000002"), k40.c_str(), 1,
       0x0003, 0, 0x00010002, true, k40.substr(0, 32)},
      // devnum is ORed in whole, so its high bits reach into busnum's.
      {"numbers that overlap", Hex("0001 0003 00000000"), "2-1", Hex("00000003 00010005"), "2-1", 1, 0x0003, 0, 0x00030005, true,
       "2-1"},
      {"another version", Hex("0111 0003 00000000"), "1-1", Hex("00000001 00000002"), "1-1", 0x0111, 0x0003, 0, 0x00010002, true,
       "1-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes record(DeviceSummaryHeader::kSize, 0);
    std::copy_n(c.recordBusId.begin(), std::min<size_t>(c.recordBusId.size(), 32), record.begin() + 256);
    std::copy(c.numbers.begin(), c.numbers.end(), record.begin() + 288);
    const Bytes reply = Concat(c.header, record);
    const ControlHeader header = UnpackControlHeader(reply.data());
    EXPECT_EQ(header.version, c.version);
    EXPECT_EQ(header.commandCode, c.command);
    EXPECT_EQ(header.status, c.status);
    const DeviceSummaryHeader device = UnpackDeviceSummaryHeader(reply.data() + ControlHeader::kSize);
    EXPECT_EQ(DeviceId(device), c.devid);
    EXPECT_EQ(SameBusId(device.busId, c.requested), c.sameBusId);
    EXPECT_EQ(BusIdText(device.busId), c.busIdText);
  }
}

TEST(UsbipExchanges, GetDescriptorSubmitsByteForByte) {
  struct Case {
    uint32_t seqnum;
    uint32_t devid;
    uint8_t type;
    uint16_t length;
    Bytes expected;
  };
  const Case cases[] = {
      // The first submit of a process: its sequence number goes out least significant byte first.
      {0x07FFFFFF, 0x00010002, 2, 9,
       Hex("00000001 FFFFFF07 00010002 00000001 00000000 00000000 00000009 00000000 00000000 00000000 "
           "8006000200000900")},
      {0x08000000, 0x00010002, 1, 18,
       Hex("00000001 00000008 00010002 00000001 00000000 00000000 00000012 00000000 00000000 00000000 "
           "8006000100001200")},
      {0x12345678, 0xABCD0001, 2, 0x1234,
       Hex("00000001 78563412 ABCD0001 00000001 00000000 00000000 00001234 00000000 00000000 00000000 "
           "8006000200003412")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seqnum);
    Bytes out;
    Pack(MakeGetDescriptorSubmit(c.seqnum, c.devid, c.type, c.length), out);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(out.size(), CmdSubmit::kSize);
  }
}

TEST(UsbipExchanges, SubmitReplies) {
  struct Case {
    const char* name;
    Bytes bytes;  // the 48-byte reply header
    uint32_t command;
    int32_t status;
    uint32_t actual;
  };
  // Command, seqnum, devid, direction, endpoint, then status and actual length; the 20 bytes after
  // them (start frame, packets, error count, padding) are not examined.
  const Bytes tail = Bytes(20, 0xEE);
  const Case cases[] = {
      {"a descriptor", Concat(Hex("00000003 FFFFFF07 00010002 00000001 00000000 00000000 00000009"), tail), 3, 0, 9},
      {"a status written least significant byte first",
       Concat(Hex("00000003 00000000 00000000 00000000 00000000 E0FFFFFF 00000000"), tail), 3, -32, 0},
      {"a status written big-endian", Concat(Hex("00000003 00000000 00000000 00000000 00000000 FFFFFFE0 00000000"), tail), 3,
       static_cast<int32_t>(0xE0FFFFFF), 0},
      {"a long claim", Concat(Hex("00000003 00000000 00000000 00000000 00000000 00000000 00010000"), tail), 3, 0, 0x10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.bytes.size(), RetSubmit::kSize);
    const RetSubmit reply = UnpackRetSubmit(c.bytes.data());
    EXPECT_EQ(reply.command, c.command);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.actualLength, c.actual);
  }
}

TEST(UsbipExchanges, ReleaseReplies) {
  struct Case {
    Bytes bytes;
    uint32_t status;
    int32_t detachCode;
  };
  const Case cases[] = {
      {Hex("0001 0006 00000000 00000001"), 0, 1},
      {Hex("0001 0006 00000000 FFFFFFFE"), 0, -2},
      {Hex("0001 0006 00000000 80000000"), 0, static_cast<int32_t>(0x80000000)},
      {Hex("0001 0006 00000005 00000000"), 5, 0},
  };
  for (const auto& c : cases) {
    const ControlHeader header = UnpackControlHeader(c.bytes.data());
    EXPECT_EQ(header.version, kProtocolVersion);
    EXPECT_EQ(header.commandCode, kOpRepRelease);
    EXPECT_EQ(header.status, c.status);
    EXPECT_EQ(UnpackDetachCode(c.bytes.data() + ControlHeader::kSize), c.detachCode);
  }
}
