// Whole discovery passes against a fake box on loopback. A pass broadcasts from every local
// address, so these run only inside a network namespace that has loopback alone (the guard beside
// them ends the run elsewhere).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "boxes/udp_discover.h"
#include "platform/sockets.h"
#include "fake_udp_box.h"
#include "log_capture.h"

using testing_support::FakeBox;
using testing_support::kPingAnswer;

class DiscoveryPass : public ::testing::Test {
 protected:
  // Windows sockets need their library started; the service starts it in main.
  void SetUp() override { ASSERT_FALSE(platform::StartSocketLibrary()); }

  testing_support::LogCapture log;
  boxes::DiscoveredBoxes table;
};

TEST_F(DiscoveryPass, FirstPassFindsTheBoxAndALaterPassReadsItsCloudSettings) {
  FakeBox box(kPingAnswer);
  boxes::Discovery discovery(table, "admin", box.Port());
  std::vector<std::string> noticed;
  auto notice = [&](const boxes::BoxRecord& device) { noticed.push_back(device.remoteIp); };

  discovery.StartUdpDiscover(std::chrono::milliseconds(500), notice);
  auto first = table.Find("127.0.0.1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->token, "tok-1");
  EXPECT_EQ(first->localIp, "127.0.0.1");
  EXPECT_EQ(first->password, "admin");
  EXPECT_EQ((*first->pingAnswer)["hostname"], "box-1");
  EXPECT_EQ(first->cloudData, nlohmann::json::object());  // no entry yet to build the command from
  EXPECT_EQ(box.Clouds(), 0);
  EXPECT_EQ(noticed, std::vector<std::string>{"127.0.0.1"});

  discovery.StartUdpDiscover(std::chrono::milliseconds(500), notice);
  EXPECT_EQ(table.Find("127.0.0.1")->cloudData, (nlohmann::json{{"username", "SN-42"}}));
  EXPECT_EQ(box.Clouds(), 1);
  EXPECT_EQ(noticed.size(), 1u);  // the callback only hears of new boxes
  EXPECT_EQ(box.Pings(), 2);
  EXPECT_TRUE(log.HasInfo("udp finished"));
}

TEST_F(DiscoveryPass, APassStartedWhileOneRunsDoesNothing) {
  boxes::Discovery discovery(table, "admin", 9);
  std::thread running([&] { discovery.StartUdpDiscover(std::chrono::milliseconds(600), nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  discovery.StartUdpDiscover(std::chrono::milliseconds(600), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  running.join();
  EXPECT_TRUE(log.HasInfo("udp already finding, no running"));
  EXPECT_TRUE(log.HasInfo("udp finished"));
}

TEST_F(DiscoveryPass, GarbageAnswersMakeRecordsThatTheGateKeepsOut) {
  FakeBox box("%%%% not base64 %%%%");
  boxes::Discovery discovery(table, "admin", box.Port());
  discovery.StartUdpDiscover(std::chrono::milliseconds(400), nullptr);
  auto record = table.Find("127.0.0.1");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->pingAnswer);
  EXPECT_TRUE(boxes::SupportedBoxes(table).empty());
}
