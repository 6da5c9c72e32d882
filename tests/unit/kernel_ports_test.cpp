// The kernel driver's port tables, the choice of a port, and the service's port records.
#include <gtest/gtest.h>

#include "attach/kernel_port_tables.h"

using namespace attach;

namespace {

// Two controllers as a 6.1 kernel lists them: 8 high-speed and 8 SuperSpeed ports each, the
// second controller's table in status.1 with its own header.
const char* const kTables =
    "hub port sta spd dev      sockfd local_busid\n"
    "hs  0000 006 003 00010002 000005 3-1\n"
    "hs  0001 004 000 00000000 000000 0-0\n"
    "ss  0008 004 000 00000000 000000 0-0\n"
    "hub port sta spd dev      sockfd local_busid\n"
    "hs  0016 005 002 00020003 000007 5-1\n"
    "ss  0024 004 000 00000000 000000 0-0\n";

}  // namespace

TEST(KernelPorts, TablesOfEveryControllerAreRead) {
  const auto ports = ParsePortTables(kTables);
  ASSERT_EQ(ports.size(), 5u);
  EXPECT_FALSE(ports[0].super);
  EXPECT_EQ(ports[0].port, 0);
  EXPECT_EQ(ports[0].state, kPortInUse);
  EXPECT_EQ(ports[0].speed, 3);
  EXPECT_EQ(ports[0].devid, 0x00010002u);
  EXPECT_EQ(ports[0].localBusid, "3-1");
  EXPECT_TRUE(ports[2].super);
  EXPECT_EQ(ports[3].port, 16);
  EXPECT_EQ(ports[3].state, kPortUnaddressed);
  EXPECT_EQ(ports[4].port, 24);
}

TEST(KernelPorts, LinesThatDoNotReadArePassedOver) {
  const char* const lines[] = {
      "xx  0000 004 000 00000000 000000 0-0",   // not a hub kind
      "hs  0000 004 000 0000000g 000000 0-0",   // not hex
      "hs  99999 004 000 00000000 000000 0-0",  // port past 16 bits
      "hs  0000 004 000 00000000 000000",       // a word short
      "hs  -001 004 000 00000000 000000 0-0",  "",
  };
  for (const char* line : lines) EXPECT_TRUE(ParsePortTables(line).empty()) << line;
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "hs  0000 004 000 00000000 000000 0-0\n";
  EXPECT_EQ(ParsePortTables(many).size(), kMaxKernelPorts);
}

TEST(KernelPorts, EachSpeedGoesToItsKindOfPort) {
  const auto ports = ParsePortTables(kTables);
  struct Case {
    uint32_t speed;
    int written;
    std::optional<int> port;
  };
  const Case cases[] = {
      {1, 1, 1},
      {2, 2, 1},
      {3, 3, 1},
      {4, 4, 1},
      {5, 5, 8},
      {6, 5, 8},  // super plus is written as super
      {0, 0, std::nullopt},
      {7, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const int written = SpeedToWrite(c.speed);
    EXPECT_EQ(written, c.written) << c.speed;
    if (written) {
      EXPECT_EQ(FreePortFor(ports, written, {}), c.port) << c.speed;
    }
  }
  // A port another writer won (EBUSY) is left out of the next choice.
  EXPECT_EQ(FreePortFor(ports, 5, {8}), 24);
  EXPECT_EQ(FreePortFor(ports, 5, {8, 24}), std::nullopt);
  EXPECT_EQ(FreePortFor(ports, 3, {1}), std::nullopt);
}

TEST(KernelPorts, RecordsSurviveTheirFile) {
  const std::vector<PortRecord> records = {
      {0, "192.168.1.20", "1-1", 0x10002, 3, 0x0781, 0x5567, 1765000000},
      {24, "box one\n%", "", 0x20003, 5, 0, 0xFFFF, 0},  // a name with blanks, a line end, an escape; no bus id
  };
  const auto read = DecodeRecords(EncodeRecords(records));
  ASSERT_EQ(read.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(read[i].port, records[i].port);
    EXPECT_EQ(read[i].host, records[i].host);
    EXPECT_EQ(read[i].busid, records[i].busid);
    EXPECT_EQ(read[i].devid, records[i].devid);
    EXPECT_EQ(read[i].speed, records[i].speed);
    EXPECT_EQ(read[i].vendor, records[i].vendor);
    EXPECT_EQ(read[i].product, records[i].product);
    EXPECT_EQ(read[i].since, records[i].since);
  }
}

TEST(KernelPorts, RecordLinesThatDoNotReadAreDropped) {
  const char* const lines[] = {
      "1 host 1-1 65538 3 1 2",        // a word short
      "1 host 1-1 65538 3 1 2 3 4",    // a word over
      "1 host 1-1 65538 9 1 2 3",      // no such speed
      "1 host 1-1 65538 3 70000 2 3",  // vendor past 16 bits
      "1 ho%4 1-1 65538 3 1 2 3",      // a cut escape
      "1 ho%zz 1-1 65538 3 1 2 3",     // not hex
      "x host 1-1 65538 3 1 2 3",
  };
  for (const char* line : lines) EXPECT_TRUE(DecodeRecords(line).empty()) << line;
  EXPECT_EQ(DecodeRecords(std::string("1 ") + std::string(300, 'h') + " 1-1 65538 3 1 2 3").size(), 0u);
  EXPECT_EQ(DecodeRecords("1 host 1-1 65538 3 1 2 3\n").size(), 1u);
}

// A record stays while its port holds its device: not when the port is free, nor when another
// device (another devid) is there now.
TEST(KernelPorts, ReconcileKeepsOnlyPortsThatHoldTheirDevice) {
  const auto ports = ParsePortTables(kTables);
  const std::vector<PortRecord> records = {
      {0, "a", "1-1", 0x10002, 3, 1, 1, 0},   // there
      {1, "a", "1-2", 0x10003, 3, 1, 1, 0},   // port free
      {16, "b", "1-1", 0x99999, 2, 1, 1, 0},  // another device there
      {40, "b", "1-2", 0x10002, 2, 1, 1, 0},  // no such port
      {16, "b", "1-3", 0x20003, 2, 1, 1, 0},  // there, not addressed yet
  };
  std::vector<PortRecord> dropped;
  const auto kept = Reconcile(records, ports, dropped);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].busid, "1-1");
  EXPECT_EQ(kept[1].busid, "1-3");
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0].port, 1);
  EXPECT_EQ(dropped[1].port, 16);
  EXPECT_EQ(dropped[2].port, 40);
}
