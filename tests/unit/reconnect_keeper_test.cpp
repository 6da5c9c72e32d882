// The keeper of wanted devices against a fake driver: intent, losses, unplugging, the schedule of
// attempts and what it shows.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "log_capture.h"
#include "reconnect/keeper.h"

using namespace std::chrono_literals;
using platform::AttacherStatus;
using reconnect::Clock;
using reconnect::Keeper;
using reconnect::State;

namespace {

// A driver with ports that attaches and unplugs, and a box that answers as told.
struct FakeDriver {
  std::map<int, std::pair<std::string, std::string>> ports;  // port -> host, bus id
  int attachResult = ATTACH_OK;
  int attachCode = 0;
  std::vector<std::string> calls;
  devices::DeviceState* devices = nullptr;
  bool keyLockedDuringAttach = false;
};
FakeDriver driver;

native::NativeApi FakeNative() {
  native::NativeApi n;
  n.attach_device = [](const char* host, const char* busid, const char*, int* code, int) {
    driver.calls.push_back(std::string("attach ") + host + " " + busid);
    driver.keyLockedDuringAttach = driver.devices->locks.IsLocked(devices::DeviceKey(host, busid));
    if (driver.attachResult == ATTACH_REFUSED) *code = driver.attachCode;
    if (driver.attachResult != ATTACH_OK) return driver.attachResult;
    int port = 0;
    while (driver.ports.count(port)) ++port;
    driver.ports[port] = {host, busid};
    return static_cast<int>(ATTACH_OK);
  };
  n.detach_port = [](const char* port, const char* host, const char* busid) {
    driver.calls.push_back(std::string("unplug ") + port + (host || busid ? " and release" : ""));
    driver.ports.erase(std::atoi(port));
    return static_cast<int>(DETACH_OK);
  };
  n.send_detach = [](const char*, const char*) {
    driver.calls.push_back("release");
    return static_cast<int>(RELEASE_OK);
  };
  n.list_imported_devices = [](int, char* buffer, int size) {
    std::string text;
    for (const auto& [port, device] : driver.ports) {
      char number[8];
      std::snprintf(number, sizeof number, "%02d", port);
      text += std::string("port=") + number + "#host=" + device.first + "#busid=" + device.second + "&";
    }
    std::strncpy(buffer, text.c_str(), static_cast<size_t>(size) - 1);
    return static_cast<int>(LIST_OK);
  };
  return n;
}

constexpr const char* kHost = "10.0.0.5";
constexpr const char* kBusid = "1-1";
constexpr const char* kKey = "10.0.0.5:1-1";

class KeeperTest : public testing::Test {
 protected:
  KeeperTest() {
    driver = FakeDriver();
    devices.native = FakeNative();
    driver.devices = &devices;
  }

  // The device attached at port 0, as a successful attach from the API leaves it.
  void AttachedByUser() {
    driver.ports[0] = {kHost, kBusid};
    keeper.Want(kHost, kBusid, {}, t0);
  }
  void Lose(AttacherStatus status, int port = 0) {
    driver.ports.erase(port);  // the driver keeps a record of the port, dead
    driver.ports[port] = {kHost, kBusid};
    keeper.AttacherEnded({kHost, kBusid, port, static_cast<int>(status)}, t0);
  }
  reconnect::WantedDevice Only(Clock::time_point now) {
    const auto list = keeper.Snapshot(now);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? reconnect::WantedDevice{} : list.front();
  }

  testing_support::LogCapture log;
  devices::DeviceState devices;
  Keeper keeper{devices};
  const Clock::time_point t0 = Clock::now();
};

}  // namespace

TEST(ReconnectSchedule, WaitsDoubleFromOneSecondToSixteenThenThirtyAndStandingRefusalsWaitThirty) {
  const struct {
    int failed;
    bool standing;
    std::chrono::seconds wait;
  } cases[] = {{0, false, 1s},  {1, false, 2s},   {2, false, 4s}, {3, false, 8s}, {4, false, 16s},
               {5, false, 30s}, {40, false, 30s}, {0, true, 30s}, {3, true, 30s}};
  for (const auto& c : cases) {
    EXPECT_EQ(reconnect::RetryDelay(c.failed, c.standing), c.wait) << c.failed << " " << c.standing;
  }
}

TEST_F(KeeperTest, LostDeviceHasItsDeadPortUnpluggedWithoutAReleaseAndIsAttachedAgainASecondLater) {
  AttachedByUser();
  Lose(AttacherStatus::kBoxClosed);
  auto shown = Only(t0);
  EXPECT_EQ(shown.state, State::kWaiting);
  EXPECT_EQ(shown.lastError, "the box closed the connection");
  EXPECT_EQ(shown.nextAttemptInMs, 1000);

  keeper.RunDue(t0);  // the unplug at once, the attempt not yet
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"unplug 0"}));
  EXPECT_TRUE(driver.ports.empty());

  const int64_t before = devices.portNum.load();
  keeper.RunDue(t0 + 1s);
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"unplug 0", "attach 10.0.0.5 1-1"}));
  EXPECT_TRUE(driver.keyLockedDuringAttach);
  EXPECT_EQ(devices.portNum.load(), before + 1);
  shown = Only(t0 + 1s);
  EXPECT_EQ(shown.state, State::kAttached);
  EXPECT_EQ(shown.attempts, 0);
  EXPECT_EQ(shown.lastError, "");
  EXPECT_EQ(shown.nextAttemptInMs, std::nullopt);
  EXPECT_TRUE(log.HasInfo("[reconnect] lost 10.0.0.5:1-1: the box closed the connection"));
  EXPECT_TRUE(log.HasInfo("[reconnect] attached 10.0.0.5:1-1"));
}

TEST_F(KeeperTest, EveryAttacherEndingButTheDriverSidesIsALossWithItsReason) {
  const struct {
    AttacherStatus status;
    const char* reason;
  } cases[] = {{AttacherStatus::kBoxClosed, "the box closed the connection"},
               {AttacherStatus::kBoxFailed, "the connection to the box failed"},
               {AttacherStatus::kBoxTimedOut, "the connection to the box fell silent"},
               {AttacherStatus::kStopped, "the attacher was stopped"},
               {static_cast<AttacherStatus>(3), "the attacher ended with status 3"},
               {AttacherStatus::kDriverEnded, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    Keeper own(devices);
    driver.ports = {{0, {kHost, kBusid}}};
    own.Want(kHost, kBusid, {}, t0);
    own.AttacherEnded({kHost, kBusid, 0, static_cast<int>(c.status)}, t0);
    const auto shown = own.Snapshot(t0).at(0);
    EXPECT_EQ(shown.state, c.reason ? State::kWaiting : State::kAttached);
    EXPECT_EQ(shown.lastError, c.reason ? c.reason : "");
  }
}

TEST_F(KeeperTest, DevicesNotWantedAreLeftAsTheyAre) {
  Lose(AttacherStatus::kBoxClosed);  // never wanted
  keeper.Want(kHost, "2-2", {}, t0);
  // unplugged on the driver side: a detach
  keeper.AttacherEnded({kHost, "2-2", 1, static_cast<int>(AttacherStatus::kDriverEnded)}, t0);
  AttachedByUser();
  keeper.Unwant(kHost, kBusid);
  Lose(AttacherStatus::kBoxClosed);
  keeper.RunDue(t0 + 60s);
  EXPECT_TRUE(driver.calls.empty());
  EXPECT_EQ(keeper.Snapshot(t0).size(), 1u);
}

TEST_F(KeeperTest, FailedAttemptsWaitLongerEachTimeUpToThirtySeconds) {
  AttachedByUser();
  Lose(AttacherStatus::kBoxFailed);
  driver.attachResult = ATTACH_BOX_UNREACHABLE;
  auto now = t0;
  keeper.RunDue(now);
  const int64_t waits[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (const int64_t wait : waits) {
    const auto shown = Only(now);
    EXPECT_EQ(shown.nextAttemptInMs, wait);
    now += std::chrono::milliseconds(wait);
    keeper.RunDue(now);
  }
  const auto shown = Only(now);
  EXPECT_EQ(shown.attempts, 7);
  EXPECT_EQ(shown.lastError, "the box could not be reached");
  EXPECT_TRUE(log.HasInfo("[reconnect] lost 10.0.0.5:1-1: the connection to the box failed"));
  EXPECT_EQ(log.Text().find("[reconnect] attached"), std::string::npos);
  EXPECT_EQ(log.Text().find("[reconnect] lost", log.Text().find("[reconnect] lost") + 1), std::string::npos)
      << "one line per change of state, not per attempt";
}

TEST_F(KeeperTest, RefusalsThatStandWaitThirtySecondsAndOthersKeepTheShortSchedule) {
  const struct {
    int result, code;
    const char* error;
    int64_t wait;
  } cases[] = {{ATTACH_REFUSED, 7, "1007 already used bus id: 1-1", 30000},
               {ATTACH_REFUSED, -8, "1008 non-existent bus id: 1-1", 30000},
               {ATTACH_REFUSED, 9, "1009 vhci driver is not loaded", 30000},
               {ATTACH_REFUSED, 10, "1010 no available port", 30000},
               {ATTACH_REFUSED, 1, "1001 failed to attach: 1.000000", 2000},
               {ATTACH_NOT_HANDED_OVER, 0, "the attacher could not be started", 2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    driver = FakeDriver();
    driver.devices = &devices;
    Keeper own(devices);
    own.Want(kHost, kBusid, {}, t0);
    own.AttacherEnded({kHost, kBusid, 0, static_cast<int>(AttacherStatus::kBoxClosed)}, t0);
    driver.attachResult = c.result;
    driver.attachCode = c.code;
    own.RunDue(t0 + 1s);
    const auto shown = own.Snapshot(t0 + 1s).at(0);
    EXPECT_EQ(shown.lastError, c.error);
    EXPECT_EQ(shown.nextAttemptInMs, c.wait);
  }
}

TEST_F(KeeperTest, AStartUpEntryIsWantedEvenWhenItsFirstAttachFailed) {
  keeper.Want(kHost, kBusid, {ATTACH_REFUSED, 7}, t0);
  auto shown = Only(t0);
  EXPECT_EQ(shown.key, kKey);
  EXPECT_EQ(shown.state, State::kWaiting);
  EXPECT_EQ(shown.attempts, 1);
  EXPECT_EQ(shown.lastError, "1007 already used bus id: 1-1");
  EXPECT_EQ(shown.nextAttemptInMs, 30000);
  keeper.RunDue(t0 + 30s);
  EXPECT_EQ(Only(t0 + 30s).state, State::kAttached);
}

TEST_F(KeeperTest, ADeviceFoundOnTheDriverCountsAsAttachedWithoutAnAttach) {
  keeper.Want(kHost, kBusid, {ATTACH_BOX_UNREACHABLE, 0}, t0);
  driver.ports[3] = {kHost, kBusid};
  keeper.RunDue(t0 + 2s);
  EXPECT_TRUE(driver.calls.empty());
  EXPECT_EQ(Only(t0 + 2s).state, State::kAttached);
}

TEST_F(KeeperTest, TheBoxSeenAgainIsTriedAtOnceOnlyWhenItCouldNotBeReached) {
  const struct {
    int result;
    const char* seen;
    bool tried;
  } cases[] = {
      {ATTACH_BOX_UNREACHABLE, kHost, true}, {ATTACH_BOX_UNREACHABLE, "10.0.0.6", false}, {ATTACH_REFUSED, kHost, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.result) + " " + c.seen);
    driver = FakeDriver();
    driver.devices = &devices;
    Keeper own(devices);
    own.Want(kHost, kBusid, {c.result, 7}, t0);
    own.BoxSeen(c.seen, t0 + 100ms);
    own.RunDue(t0 + 100ms);
    EXPECT_EQ(driver.calls.size(), c.tried ? 1u : 0u);
  }
}

TEST_F(KeeperTest, NoAttemptStartsOnceTheUserLetGo) {
  AttachedByUser();
  Lose(AttacherStatus::kBoxClosed);
  keeper.RunDue(t0);
  keeper.Unwant(kHost, kBusid);
  keeper.RunDue(t0 + 60s);
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"unplug 0"}));
  EXPECT_TRUE(keeper.Snapshot(t0).empty());
}

TEST_F(KeeperTest, AfterAResumeAttachedDevicesAreLookedForAndWaitingOnesTriedAtOnce) {
  AttachedByUser();
  keeper.Want(kHost, "2-2", {}, t0);  // attached too, but its port is gone
  keeper.Want(kHost, "3-3", {ATTACH_BOX_UNREACHABLE, 0}, t0);
  keeper.CheckAll(t0);
  keeper.RunDue(t0);
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"attach 10.0.0.5 2-2", "attach 10.0.0.5 3-3"}));
  for (const auto& shown : keeper.Snapshot(t0)) EXPECT_EQ(shown.state, State::kAttached) << shown.key;
  EXPECT_TRUE(log.HasInfo("[reconnect] lost 10.0.0.5:2-2: the port was gone when the system resumed"));
}

TEST_F(KeeperTest, AnEarlierPortsAttacherEndingLeavesTheLiveOneAlone) {
  keeper.Want(kHost, kBusid, {ATTACH_BOX_UNREACHABLE, 0}, t0);
  keeper.RunDue(t0 + 2s);  // attached here at port 0, which the keeper notes
  driver.ports[5] = {kHost, kBusid};
  keeper.AttacherEnded({kHost, kBusid, 5, static_cast<int>(AttacherStatus::kBoxTimedOut)}, t0 + 3s);
  keeper.RunDue(t0 + 3s);
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"attach 10.0.0.5 1-1", "unplug 5"}));
  EXPECT_EQ(Only(t0 + 3s).state, State::kAttached);
}
