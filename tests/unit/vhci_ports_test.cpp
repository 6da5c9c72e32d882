// The virtual host controller's port table: plug-in checks, port choice, unplug, and the
// port-count and port-record layouts byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vhci-ports/vhci_ports.h"

namespace {

// Builds plug-in records byte by byte, feeds them to a port table and compares the replies, port
// lists and error numbers with literal values. Record makes a valid record from a Device, and the
// tests spoil or stretch copies of it. The fixture gives each of its tests a fresh table of eight
// ports, so the port numbers expected depend on the order of plugs and unplugs inside that test.
// The same operations are then driven through the control codes, and the last tests cover the test
// request and its 48-byte headers without a table.
void PutLe16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// The low half goes first, so 0x00010005 is stored as 05 00 01 00.
void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  PutLe16(b, at, static_cast<uint16_t>(v));
  PutLe16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The upper half is widened before the shift, because as a promoted int a value of 0x8000 or more
// would be shifted into the sign bit.
uint32_t Le32(const uint8_t* p) { return Le16(p) | (static_cast<uint32_t>(Le16(p + 2)) << 16); }

// Offsets written out here rather than taken from the header, so that a wrong constant there
// cannot hide behind the same constant here.
struct Device {
  std::string busid = "1-2.3";
  std::string host = "192.168.1.40";
  uint32_t devid = 0x00010005;
  uint16_t bcdUsb = 0x0200;
  uint16_t vendor = 0x0781;
  uint16_t product = 0x5567;
  size_t configLength = 25;  // configuration, interface and endpoint descriptors: 9 + 9 + 7
};

// A record is 367 bytes plus the configuration length, 392 for the default 25. The configuration
// starts at 364, so three bytes remain after its end. The zero fill supplies the ends of both
// texts, which are copied without one.
std::vector<uint8_t> Record(const Device& d) {
  std::vector<uint8_t> b(367 + d.configLength, 0);
  std::memcpy(&b[0], d.busid.data(), d.busid.size());
  std::memcpy(&b[32], d.host.data(), d.host.size());
  // The size field counts the whole record, including the bytes before it.
  PutLe32(b, 80, static_cast<uint32_t>(b.size()));
  PutLe32(b, 84, d.devid);
  b[88] = 0x55;                                                          // the port the caller leaves there is overwritten
  // These 256 bytes run from 90 to 345, right up to the device descriptor at 346.
  for (size_t i = 0; i < 256; ++i) b[90 + i] = static_cast<uint8_t>(i);  // serial: any bytes
  b[346] = 18;
  b[347] = 1;
  // Descriptor fields sit at their USB offsets from 346: bcdUSB at 2, idVendor at 8 and idProduct
  // at 10.
  PutLe16(b, 348, d.bcdUsb);
  PutLe16(b, 354, d.vendor);
  PutLe16(b, 356, d.product);
  b[364] = 9;
  b[365] = 2;
  // The total length must agree with the size field: record size minus 367.
  PutLe16(b, 366, static_cast<uint16_t>(d.configLength));
  b[368] = 1;  // bNumInterfaces
  return b;
}

class VhciPorts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vhci_table_init(&table_, VHCI_DEFAULT_PORTS), 0); }

  // Returns the error number and leaves the reply in reply_. A test that doesn't care about the
  // port passes none, and the number goes to a local.
  int Plug(const std::vector<uint8_t>& record, int* port = nullptr) {
    int ignored = 0;
    return vhci_plug(&table_, record.data(), record.size(), reply_, port ? port : &ignored);
  }

  std::vector<uint8_t> Records() {
    // The 0xEE fill makes a byte that was left unwritten show up in the comparisons.
    std::vector<uint8_t> out(vhci_port_records_size(&table_), 0xEE);
    vhci_fill_port_records(&table_, out.data());
    return out;
  }

  vhci_table table_{};
  // 376 is 367 plus the 9 bytes of a bare configuration descriptor, the shortest record accepted.
  uint8_t reply_[376] = {};
};

}  // namespace

TEST(VhciTable, PortCountsOutsideOneTo127AreRefused) {
  vhci_table table{};
  const struct {
    int count;
    int error;
  } cases[] = {{1, 0}, {8, 0}, {127, 0}, {0, 87}, {-1, 87}, {128, 87}};
  for (const auto& c : cases) EXPECT_EQ(vhci_table_init(&table, c.count), c.error) << c.count;
}

// From 0x0300 up the speed is 5, and from 0x0200 to 0x02FF it is 3. Below that the rows expect 2
// for exactly 0x0100 and 0x0110, and 0 for neighbours such as 0x0101.
TEST(VhciTable, SpeedFollowsBcdUsb) {
  const struct {
    uint16_t bcd;
    uint8_t speed;
  } cases[] = {{0x0320, 5}, {0x0310, 5}, {0x0300, 5}, {0x0210, 3}, {0x0201, 3}, {0x0200, 3}, {0x02FF, 3},
               {0x0110, 2}, {0x0100, 2}, {0x0111, 0}, {0x0101, 0}, {0x0000, 0}, {0x01FF, 0}, {0xFFFF, 5}};
  for (const auto& c : cases) EXPECT_EQ(vhci_speed_from_bcd_usb(c.bcd), c.speed) << std::hex << c.bcd;
}

TEST_F(VhciPorts, PlugTakesTheLowestFreePortAndRepliesWithTheRecordStart) {
  const auto record = Record(Device{});
  int port = 0;
  ASSERT_EQ(Plug(record, &port), 0);
  EXPECT_EQ(port, 1);
  // The reply is the first 376 of the record's 392 bytes, with byte 88 changed from 0x55 to the
  // chosen port.
  std::vector<uint8_t> expected(record.begin(), record.begin() + 376);
  expected[88] = 1;
  EXPECT_EQ(std::vector<uint8_t>(reply_, reply_ + 376), expected);
  ASSERT_EQ(Plug(record, &port), 0);
  EXPECT_EQ(port, 2);
  // Port 2 stays in use, so the next plug shows that the gap at 1 is filled before port 3 is
  // taken.
  ASSERT_EQ(vhci_unplug(&table_, 1), 0);
  ASSERT_EQ(Plug(record, &port), 0);
  EXPECT_EQ(port, 1) << "a freed port is reused first";
}

TEST_F(VhciPorts, PlugKeepsDeviceFieldsForThePort) {
  Device d;
  d.bcdUsb = 0x0310;
  int port = 0;
  ASSERT_EQ(Plug(Record(d), &port), 0);
  const vhci_port* entry = vhci_port_at(&table_, port);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->devid, 0x00010005u);
  EXPECT_EQ(entry->vendor, 0x0781);
  EXPECT_EQ(entry->product, 0x5567);
  EXPECT_EQ(entry->speed, 5);
  EXPECT_STREQ(entry->busid, "1-2.3");
  EXPECT_STREQ(entry->host, "192.168.1.40");
  // Ports are numbered from 1 to 8 here; numbers on either side give a null entry.
  EXPECT_EQ(vhci_port_at(&table_, 0), nullptr);
  EXPECT_EQ(vhci_port_at(&table_, 9), nullptr);
}

TEST_F(VhciPorts, PlugWhenEveryPortIsInUseAnswers38) {
  const auto record = Record(Device{});
  for (int i = 1; i <= 8; ++i) {
    int port = 0;
    ASSERT_EQ(Plug(record, &port), 0);
    EXPECT_EQ(port, i);
  }
  // -7 is no possible port, so an unchanged value proves that the failed call didn't write it.
  int port = -7;
  EXPECT_EQ(Plug(record, &port), 38);
  EXPECT_EQ(port, -7) << "no port is reported on failure";
}

TEST_F(VhciPorts, MalformedRecordsAnswer87AndChangeNothing) {
  const auto good = Record(Device{});
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
  };
  std::vector<Case> cases;
  // Every change works on its own copy of the good record, so the defects don't add up from case
  // to case.
  auto with = [&](const char* name, auto change) {
    auto r = good;
    change(r);
    cases.push_back({name, r});
  };
  // Leaves 391 bytes while the size field still says 392.
  with("shorter than its size field", [](auto& r) { r.pop_back(); });
  with("size below 376", [](auto& r) { PutLe32(r, 80, 375); });
  with("size field zero", [](auto& r) { PutLe32(r, 80, 0); });
  // A configuration of 65536 bytes is one more than a 16-bit length can state. The buffer grows
  // along with the size field, so the record isn't merely cut short.
  with("size past 16-bit configuration length", [](auto& r) {
    r.resize(367 + 65536);
    PutLe32(r, 80, 367 + 65536);
  });
  with("shorter than the shortest record", [](auto& r) { r.resize(375); });
  with("empty busid", [](auto& r) { r[0] = 0; });
  // Fills all 32 bytes of the field, leaving no room for the terminating zero.
  with("busid without an end", [](auto& r) { std::memset(&r[0], 'b', 32); });
  with("host without an end", [](auto& r) { std::memset(&r[32], 'h', 46); });
  with("device descriptor bLength", [](auto& r) { r[346] = 17; });
  with("device descriptor type", [](auto& r) { r[347] = 2; });
  with("configuration bLength", [](auto& r) { r[364] = 8; });
  with("configuration type", [](auto& r) { r[365] = 1; });
  // 24 here and 26 in the next case surround the one value that fits, 25.
  with("wTotalLength below the record's", [](auto& r) { PutLe16(r, 366, 24); });
  with("wTotalLength above the record's", [](auto& r) { PutLe16(r, 366, 26); });
  for (const auto& c : cases) {
    int port = 0;
    EXPECT_EQ(vhci_plug(&table_, c.record.data(), c.record.size(), reply_, &port), 87) << c.name;
    // The check on its own must agree with the plug call, as both face the same record.
    EXPECT_EQ(vhci_check_plugin_record(c.record.data(), c.record.size()), 87) << c.name;
  }
  // After all the refusals no port may be marked as in use.
  uint8_t count[128];
  vhci_fill_port_count(&table_, count);
  for (int p = 1; p <= 8; ++p) EXPECT_EQ(count[p], 0) << p;
}

TEST_F(VhciPorts, WellFormedEdgeRecordsAreTaken) {
  Device bare;
  bare.configLength = 9;
  auto longest = Device{};
  // The largest length the 16-bit field can hold, for a record of 65902 bytes.
  longest.configLength = 65535;
  auto trailing = Record(Device{});
  trailing.resize(trailing.size() + 100, 0xAB);  // a buffer larger than its record
  auto fullTexts = Record(Device{});
  // 31 and 45 characters are the longest texts that still leave a terminating zero in fields of 32
  // and 46 bytes.
  std::memset(&fullTexts[0], 'b', 31);
  std::memset(&fullTexts[32], 'h', 45);
  const std::vector<std::vector<uint8_t>> cases = {Record(bare), Record(longest), trailing, fullTexts};
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Plug(cases[i]), 0) << i;
  EXPECT_EQ(vhci_plug(&table_, nullptr, 0, reply_, nullptr), 87);
}

TEST_F(VhciPorts, UnplugAnswersByPort) {
  ASSERT_EQ(Plug(Record(Device{})), 0);  // port 1
  // A free port within 1 to 8 answers 2 and a number outside answers 87. The rows run in order on
  // one table, so port 1 succeeds once and is then free.
  const struct {
    int port;
    int error;
  } cases[] = {{2, 2}, {8, 2}, {0, 87}, {9, 87}, {127, 87}, {-2, 87}, {-128, 87}, {1, 0}, {1, 2}};
  for (const auto& c : cases) EXPECT_EQ(vhci_unplug(&table_, c.port), c.error) << c.port;
}

TEST_F(VhciPorts, UnplugAllFreesEveryPortEvenWhenNoneIsInUse) {
  // -1 means all ports and succeeds on an empty table, unlike unplugging a single free port.
  EXPECT_EQ(vhci_unplug(&table_, -1), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Plug(Record(Device{})), 0);
  EXPECT_EQ(vhci_unplug(&table_, -1), 0);
  // An answer of 2 for each port shows that it was already free.
  for (int p = 1; p <= 8; ++p) EXPECT_EQ(vhci_unplug(&table_, p), 2) << p;
}

TEST_F(VhciPorts, PortCountRecordFlagsEachPortInUse) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Plug(Record(Device{})), 0);
  ASSERT_EQ(vhci_unplug(&table_, 2), 0);
  uint8_t out[128];
  std::memset(out, 0xEE, sizeof out);
  vhci_fill_port_count(&table_, out);
  // Byte 0 holds the number of ports and byte p the flag of port p. All 128 bytes are compared, so
  // those past port 8 must be zeroed over the 0xEE fill.
  std::vector<uint8_t> expected(128, 0);
  expected[0] = 8;
  expected[1] = 1;
  expected[3] = 1;
  EXPECT_EQ(std::vector<uint8_t>(out, out + 128), expected);
}

TEST_F(VhciPorts, PortRecordsListPluggedPortsThenEndMarks) {
  Device a;
  Device b;
  b.busid = "3-1";
  b.host = "fe80::1";
  b.vendor = 0x1234;
  b.product = 0xABCD;
  b.bcdUsb = 0x0110;
  ASSERT_EQ(Plug(Record(a)), 0);
  ASSERT_EQ(Plug(Record(a)), 0);
  ASSERT_EQ(Plug(Record(b)), 0);
  ASSERT_EQ(vhci_unplug(&table_, 2), 0);
  const auto out = Records();
  // Eight ports need nine records of 92 bytes, which leaves at least one end mark even when the
  // table is full.
  ASSERT_EQ(out.size(), 9u * 92);

  std::vector<uint8_t> first(92, 0);
  first[0] = 1;
  first[4] = 6;
  PutLe16(first, 8, 0x0781);
  PutLe16(first, 10, 0x5567);
  first[12] = 3;
  std::memcpy(&first[13], "1-2.3", 5);
  std::memcpy(&first[45], "192.168.1.40", 12);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 92), first);

  // Port 3 comes directly after port 1, so the freed port 2 leaves no gap in the list.
  const uint8_t* second = out.data() + 92;
  EXPECT_EQ(static_cast<int8_t>(second[0]), 3);
  EXPECT_EQ(Le32(second + 4), 6u);
  EXPECT_EQ(Le16(second + 8), 0x1234);
  EXPECT_EQ(Le16(second + 10), 0xABCD);
  // The speed derived from 0x0110, not the bcdUSB value itself.
  EXPECT_EQ(second[12], 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(second + 13), "3-1");
  EXPECT_STREQ(reinterpret_cast<const char*>(second + 45), "fe80::1");

  // An end mark is 0xFF, or -1 as a signed port, followed by zeros. With two devices listed, the
  // remaining seven records must all look like this.
  std::vector<uint8_t> end(92, 0);
  end[0] = 0xFF;
  for (size_t at = 2 * 92; at < out.size(); at += 92) {
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + at, out.begin() + at + 92), end) << "record at " << at;
  }
}

TEST_F(VhciPorts, EmptyTableListsOnlyEndMarks) {
  ASSERT_EQ(vhci_table_init(&table_, 1), 0);
  const auto out = Records();
  std::vector<uint8_t> expected(2 * 92, 0);
  expected[0] = 0xFF;
  expected[92] = 0xFF;
  EXPECT_EQ(out, expected);
}

TEST_F(VhciPorts, ControlRequestsAnswerLikeTheDriver) {
  const auto record = Record(Device{});
  const uint8_t unplugOne[4] = {1, 0, 0, 0};
  const uint8_t unplugAll[4] = {0xFF, 0, 0, 0};
  const uint8_t unplugFive[4] = {5, 0, 0, 0};
  // The first byte is read as a signed port, so 0x80 is -128, while 0xFF above is -1 and frees all
  // ports.
  const uint8_t unplugOutOfRange[4] = {0x80, 0, 0, 0};
  // The rows share one table and their order matters: the first plugs a device into port 1, which
  // a later row unplugs and the row after it finds free. The refused plug-ins in between take no
  // port.
  const struct {
    const char* name;
    uint32_t code;
    const uint8_t* in;
    size_t inLength;
    size_t capacity;
    int error;
    size_t outLength;
  } cases[] = {
      {"plug-in", 0x2A4000, record.data(), record.size(), 376, 0, 376},
      {"plug-in, small output", 0x2A4000, record.data(), record.size(), 375, 87, 0},
      {"plug-in, short input", 0x2A4000, record.data(), 375, 376, 87, 0},
      {"port count", 0x2A400C, nullptr, 0, 128, 0, 128},
      {"port count, small output", 0x2A400C, nullptr, 0, 127, 87, 0},
      {"port records", 0x2A4010, nullptr, 0, 9 * 92, 0, 9 * 92},
      {"port records, large output", 0x2A4010, nullptr, 0, 100 * 92, 0, 9 * 92},
      {"port records, small output", 0x2A4010, nullptr, 0, 9 * 92 - 1, 87, 0},
      {"unplug, short input", 0x2A4004, unplugOne, 3, 0, 87, 0},
      {"unplug port 5", 0x2A4004, unplugFive, 4, 0, 2, 0},
      {"unplug port -128", 0x2A4004, unplugOutOfRange, 4, 0, 87, 0},
      {"unplug port 1", 0x2A4004, unplugOne, 4, 0, 0, 0},
      {"unplug port 1 again", 0x2A4004, unplugOne, 4, 0, 2, 0},
      {"unplug all", 0x2A4004, unplugAll, 4, 0, 0, 0},
      {"test request", 0x2A4F00, unplugOne, 4, 1000, 1, 0},
      {"unknown code", 0x2A4008, nullptr, 0, 1000, 1, 0},
  };
  // Big enough for the largest capacity in the table; smaller capacities are only claimed to the
  // call.
  std::vector<uint8_t> out(100 * 92);
  for (const auto& c : cases) {
    // A value no row expects, so the call has to set the length on failure as well, to 0.
    size_t outLength = 12345;
    EXPECT_EQ(vhci_control(&table_, c.code, c.in, c.inLength, out.data(), c.capacity, &outLength), c.error) << c.name;
    EXPECT_EQ(outLength, c.outLength) << c.name;
  }
}

TEST_F(VhciPorts, ControlPlugInWritesThePortIntoTheReply) {
  const auto record = Record(Device{});
  uint8_t out[376];
  size_t outLength = 0;
  ASSERT_EQ(vhci_control(&table_, 0x2A4000, record.data(), record.size(), out, sizeof out, &outLength), 0);
  ASSERT_EQ(vhci_control(&table_, 0x2A4000, record.data(), record.size(), out, sizeof out, &outLength), 0);
  // The second plug-in reuses the buffer, and its reply must name port 2 over the 1 from the
  // first.
  EXPECT_EQ(out[88], 2);
  EXPECT_EQ(Le32(out + 80), record.size());
}

TEST(VhciTestRequest, InputIsPortTypeAndLittleEndianLength) {
  // 0xFE is port -2 as a signed byte, and 34 12 is the length 0x1234. The fifth byte is surplus
  // and must be ignored.
  const uint8_t in[5] = {0xFE, 0x02, 0x34, 0x12, 0x99};
  const struct {
    size_t length;
    int error;
  } cases[] = {{0, 87}, {3, 87}, {4, 0}, {5, 0}};
  for (const auto& c : cases) {
    int port = 0;
    uint8_t type = 0;
    uint16_t length = 0;
    ASSERT_EQ(vhci_read_test_request(in, c.length, &port, &type, &length), c.error) << c.length;
    if (c.error != 0) continue;
    EXPECT_EQ(port, -2);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(length, 0x1234);
  }
}

TEST(VhciTestRequest, GetDescriptorSubmitHeaderByteForByte) {
  uint8_t out[48];
  std::memset(out, 0xEE, sizeof out);
  vhci_fill_get_descriptor_submit(out, 0x0A0B0C0D, 0x00020003, 0x01, 0x0112);
  // Byte orders are mixed: the sequence number is little-endian and the other header fields
  // big-endian. The closing eight bytes are the USB setup packet, little-endian again, so 0x0112
  // appears as 01 12 in the header and 12 01 at the end.
  const std::vector<uint8_t> expected = {0,    0,    0,    1,     // CMD_SUBMIT
                                         0x0D, 0x0C, 0x0B, 0x0A,  // seqnum, least significant byte first
                                         0,    2,    0,    3,     // devid
                                         0,    0,    0,    1,     // device to host
                                         0,    0,    0,    0,     // endpoint 0
                                         0,    0,    0,    0,     // transfer flags
                                         0,    0,    0x01, 0x12,  // transfer_buffer_length
                                         0,    0,    0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,  // start frame, packets, interval
                                         0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x01};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 48), expected);
}

TEST(VhciTestRequest, ReplyHeaderFields) {
  uint8_t header[48] = {};
  // Command and actual length are read big-endian, the sequence number little-endian: 0D at byte 4
  // and 0A at byte 7 give 0x0A00000D.
  header[3] = 3;
  header[4] = 0x0D;
  header[7] = 0x0A;
  header[26] = 0x01;
  header[27] = 0x02;
  EXPECT_EQ(vhci_usbip_command(header), 3u);
  EXPECT_EQ(vhci_usbip_seqnum(header), 0x0A00000Du);
  EXPECT_EQ(vhci_usbip_actual_length(header), 0x0102u);
}
