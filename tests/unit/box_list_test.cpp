// The box list's rules, with every box answered by fakes.
#include "boxes/box_list.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "log_capture.h"

namespace {

// One simulated box: what each of its services gives.
struct FakeBox {
  // The defaults describe a box that answers everything, so a test switches off just the service
  // it is about.
  bool overview = true;
  std::string hardware = "BX-100";
  std::string software = "2.1.110";
  bool cloud = true;
  std::string username = "SN-1";
  bool port80 = true;
  bool devices = true;
};

// Boxes are keyed by host without a port, and a host that is not in the map fails for every
// source. The mutex guards deviceListCalls alone; tests fill boxes before they build a list.
struct FakeNetwork {
  std::map<std::string, FakeBox> boxes;
  std::mutex mutex;
  std::multiset<std::string> deviceListCalls;

  // Looks up with find because operator[] would insert a default box, and an unknown host would
  // then answer everything.
  const FakeBox* Find(const std::string& host) {
    const auto found = boxes.find(host);
    return found == boxes.end() ? nullptr : &found->second;
  }

  // The callbacks hold a pointer to this network and look the box up when they are called, so the
  // network must outlive them, and a flag changed later still takes effect.
  boxes::BoxListSources Sources() {
    boxes::BoxListSources sources;
    sources.overview = [this](const std::string& host) {
      const FakeBox* box = Find(host);
      if (!box || !box->overview) {
        return platform::Result<boxes::Overview>(platform::Error::Reason("Get", "\"http://" + host + "/api/overview\"",
                                                                         "Connection refused", platform::ErrorKind::kRefused));
      }
      boxes::Overview overview;
      overview.baseInfo = nlohmann::json{{"hardware", box->hardware}, {"software", box->software}};
      return platform::Result<boxes::Overview>(overview);
    };
    sources.cloud = [this](const std::string& host) {
      const FakeBox* box = Find(host);
      if (!box || !box->cloud) {
        return platform::Result<nlohmann::json>(
            platform::Error::Bare(platform::ErrorKind::kHttpStatus, "http request fail, code: 404", 404));
      }
      return platform::Result<nlohmann::json>(nlohmann::json{{"username", box->username}});
    };
    sources.canConnect = [this](const std::string& hostPort) {
      const FakeBox* box = Find(hostPort.substr(0, hostPort.rfind(':')));
      return box && box->port80 && hostPort.substr(hostPort.rfind(':')) == ":80";
    };
    sources.deviceList = [this](const std::string& host) {
      {
        // The call is recorded before the box is looked up, so calls that fail count too. The lock
        // is there for sources called from several threads at once.
        std::lock_guard<std::mutex> lock(mutex);
        deviceListCalls.insert(host);
      }
      using Listed = platform::Result<std::vector<boxes::RemoteDevice>>;
      const FakeBox* box = Find(host);
      if (!box || !box->devices) {
        return Listed(platform::Error::Reason("dial tcp", host + ":17979", "i/o timeout", platform::ErrorKind::kTimeout));
      }
      boxes::RemoteDevice device;
      device.host = host;
      device.busid = "1-1";
      return Listed(std::vector<boxes::RemoteDevice>{device});
    };
    return sources;
  }
};

// The answer is stored without any check of its shape, which lets a test put a number where text
// is usual. Without a cloud argument the record holds an empty object, not null.
boxes::BoxRecord Discovered(const std::string& address, nlohmann::json data, nlohmann::json cloud = nlohmann::json::object()) {
  boxes::BoxRecord device;
  device.remoteIp = address;
  device.localIp = "10.0.0.1";
  device.pingAnswer = std::move(data);
  device.cloudData = std::move(cloud);
  return device;
}

// GoogleTest makes a new fixture for each test, so the network, the discovered boxes and the
// captured log start empty.
class BoxListTest : public ::testing::Test {
 protected:
  // Runs the real list builder over the fakes. Calls recorded in the network add up when a test
  // builds more than once.
  nlohmann::ordered_json Build(const std::vector<std::string>& manual) {
    return boxes::BuildBoxList(manual, discovered, network.Sources());
  }
  FakeNetwork network;
  boxes::BoxRecordMap discovered;
  testing_support::LogCapture log;
};

}  // namespace

TEST_F(BoxListTest, NothingConfiguredAndNothingFoundGivesAnEmptyObject) { EXPECT_EQ(Build({}).dump(), "{}"); }

TEST_F(BoxListTest, ManualBoxesUpDownAndHalfAnswering) {
  network.boxes["10.0.0.2"] = FakeBox{};
  network.boxes["10.0.0.4"] = FakeBox{};
  network.boxes["10.0.0.4"].cloud = false;
  network.boxes["10.0.0.5"] = FakeBox{};
  network.boxes["10.0.0.5"].port80 = false;
  const auto data = Build({"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"});
  // Comparing the dumped text also fixes the order of the keys. The expected device comes from
  // asking the fake once more, which records another call, so this test can't count calls.
  EXPECT_EQ(data["10.0.0.2"].dump(),
            R"({"hardware":"BX-100","hostname":"","manual":true,"online":true,"sn":"SN-1","software":"2.1.110","usbList":[)" +
                boxes::ToJson((*network.Sources().deviceList("10.0.0.2"))[0]).dump() + "]}");
  // Down: listed offline with nothing but its address.
  EXPECT_EQ(data["10.0.0.3"].dump(),
            R"({"hardware":"","hostname":"","manual":true,"online":false,"sn":"","software":"","usbList":[]})");
  // Overview answers, cloud settings do not: offline, but with its versions and devices.
  EXPECT_FALSE(data["10.0.0.4"]["online"].get<bool>());
  EXPECT_EQ(data["10.0.0.4"]["hardware"], "BX-100");
  // The serial number is the username from the cloud settings, so it stays empty when they fail.
  EXPECT_EQ(data["10.0.0.4"]["sn"], "");
  EXPECT_EQ(data["10.0.0.4"]["usbList"].size(), 1u);
  // Web API up but port 80 refuses the test connection: offline and without devices.
  EXPECT_FALSE(data["10.0.0.5"]["online"].get<bool>());
  // This box would still list its device if asked, so the empty list comes from the failed
  // connection.
  EXPECT_EQ(data["10.0.0.5"]["usbList"].dump(), "[]");
  EXPECT_EQ(data["10.0.0.5"]["sn"], "SN-1");
  EXPECT_TRUE(log.HasInfo("remoteIp: 10.0.0.3 get overview: Get \"http://10.0.0.3/api/overview\": Connection refused"));
  EXPECT_TRUE(log.HasInfo("remoteIp: 10.0.0.4 get cloud: http request fail, code: 404"));
  EXPECT_TRUE(log.HasInfo("连接失败，设备网络异常"));
}

// A box that is down stays listed as offline, but one that is reachable and then fails to list its
// devices disappears from the result.
TEST_F(BoxListTest, ManualBoxWhoseDeviceListFailsIsLeftOutAndLogged) {
  network.boxes["10.0.0.2"] = FakeBox{};
  network.boxes["10.0.0.2"].devices = false;
  EXPECT_EQ(Build({"10.0.0.2"}).dump(), "{}");
  EXPECT_TRUE(log.HasInfo("remoteIp: 10.0.0.2 box_list: dial tcp 10.0.0.2:17979: i/o timeout"));
}

TEST_F(BoxListTest, DiscoveredBoxesShowTheirDiscoveryAnswer) {
  network.boxes["10.0.0.7"] = FakeBox{};
  network.boxes["10.0.0.8"] = FakeBox{};
  network.boxes["10.0.0.8"].port80 = false;
  // SN-7 and BX-7 differ from the fake box's own SN-1 and BX-100, so the checks below show that
  // the values come from the discovery record and not from asking the box again.
  discovered["10.0.0.7"] =
      Discovered("10.0.0.7", {{"hostname", "box-7"}, {"hardware", "BX-7"}, {"software", "2.1.110"}}, {{"username", "SN-7"}});
  discovered["10.0.0.8"] = Discovered("10.0.0.8", {{"hostname", "box-8"}, {"software", "2.2"}});
  const auto data = Build({});
  EXPECT_EQ(data.size(), 1u);
  const auto& entry = data["10.0.0.7"];
  EXPECT_EQ(entry["hostname"], "box-7");
  EXPECT_EQ(entry["hardware"], "BX-7");
  EXPECT_EQ(entry["software"], "2.1.110");
  EXPECT_EQ(entry["sn"], "SN-7");
  EXPECT_TRUE(entry["online"].get<bool>());
  EXPECT_FALSE(entry["manual"].get<bool>());
  EXPECT_TRUE(log.HasInfo("连接失败，设备网络异常"));
}

TEST_F(BoxListTest, DiscoveredSoftwareIsCopiedAsReceived) {
  network.boxes["10.0.0.7"] = FakeBox{};
  discovered["10.0.0.7"] = Discovered("10.0.0.7", {{"software", 3}});
  // The number stays a number; turned into text it would dump with quotes around it.
  EXPECT_EQ(Build({})["10.0.0.7"]["software"].dump(), "3");
}

TEST_F(BoxListTest, BoxBothManualAndDiscoveredIsListedOnceAsManual) {
  network.boxes["10.0.0.2"] = FakeBox{};
  network.boxes["10.0.0.2"].software = "2.1.106";
  // The two versions differ on purpose, to show which source wins. The hostname is taken from the
  // discovery answer even for the manual entry.
  discovered["10.0.0.2"] = Discovered("10.0.0.2", {{"hostname", "box-2"}, {"software", "2.1.110"}});
  const auto data = Build({"10.0.0.2"});
  EXPECT_EQ(data.size(), 1u);
  EXPECT_TRUE(data["10.0.0.2"]["manual"].get<bool>());
  EXPECT_EQ(data["10.0.0.2"]["software"], "2.1.106");  // from its overview, not from discovery
  EXPECT_EQ(data["10.0.0.2"]["hostname"], "box-2");
  EXPECT_EQ(network.deviceListCalls.count("10.0.0.2"), 1u);  // the discovered pass skipped it
}

TEST_F(BoxListTest, ManualBoxLeftOutDoesNotBlockTheDiscoveredBoxAtTheSameAddress) {
  // The overview calls the box Vantorix, its discovery answer does not.
  network.boxes["10.0.0.2"] = FakeBox{};
  network.boxes["10.0.0.2"].hardware = "Vantorix-2";
  discovered["10.0.0.2"] = Discovered("10.0.0.2", {{"hardware", "BX-9"}, {"software", "2.1.110"}});
  const auto data = Build({"10.0.0.2"});
  // Has to stop the test if the entry is missing, because reading an absent key from a const JSON
  // object is undefined. The discovered pass skips addresses already in the list, not addresses
  // that were merely configured.
  ASSERT_EQ(data.size(), 1u);
  EXPECT_FALSE(data["10.0.0.2"]["manual"].get<bool>());
  EXPECT_EQ(data["10.0.0.2"]["hardware"], "BX-9");
  EXPECT_TRUE(log.HasInfo("Vantorix not support, ip: 10.0.0.2"));
}

TEST_F(BoxListTest, VantorixPrefixIsComparedByteForByte) {
  const std::vector<std::pair<std::string, bool>> cases = {{"Vantorix", false}, {"Vantorix X1", false}, {"vantorix X1", true},
                                                           {"VANTORIX", true},  {"My Vantorix", true},  {"Vantori", true}};
  for (const auto& [hardware, listed] : cases) {
    SCOPED_TRACE(hardware);
    discovered.clear();
    network.boxes["10.0.0.7"] = FakeBox{};
    network.boxes["10.0.0.6"] = FakeBox{};
    network.boxes["10.0.0.6"].hardware = hardware;
    discovered["10.0.0.7"] = Discovered("10.0.0.7", {{"hardware", hardware}, {"software", "2.1.110"}});
    const auto data = Build({"10.0.0.6"});
    EXPECT_EQ(data.contains("10.0.0.7"), listed);
    EXPECT_EQ(data.contains("10.0.0.6"), listed);
  }
  // The log keeps growing over the rows, so one check after the loop covers the names that were
  // refused.
  EXPECT_TRUE(log.HasInfo("Vantorix not support, ip: 10.0.0.7"));
  EXPECT_TRUE(log.HasInfo("Vantorix not support, ip: 10.0.0.6"));
}

TEST_F(BoxListTest, DiscoveredBoxWhoseDeviceListFailsIsLeftOut) {
  network.boxes["10.0.0.7"] = FakeBox{};
  network.boxes["10.0.0.7"].devices = false;
  discovered["10.0.0.7"] = Discovered("10.0.0.7", {{"software", "2.1.110"}});
  EXPECT_EQ(Build({}).dump(), "{}");
  EXPECT_TRUE(
      log.HasInfo("[getRemoteDeviceList] connect fail, remoteIp: 10.0.0.7 box_list: dial tcp 10.0.0.7:17979: i/o timeout"));
}

TEST_F(BoxListTest, LaterDuplicateManualEntryReplacesTheEarlierOne) {
  network.boxes["10.0.0.2"] = FakeBox{};
  const auto data = Build({"10.0.0.2", "10.0.0.9", "10.0.0.2"});
  EXPECT_EQ(data.size(), 2u);
  EXPECT_EQ(network.deviceListCalls.count("10.0.0.2"), 2u);
  EXPECT_TRUE(data["10.0.0.2"]["online"].get<bool>());
}
