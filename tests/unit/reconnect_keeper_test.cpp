// The keeper of wanted devices against a fake driver: intent, losses, unplugging, the schedule of
// attempts and what it shows.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/compatibility.h"
#include "log_capture.h"
#include "reconnect/keeper.h"

using namespace std::chrono_literals;
using platform::AttacherStatus;
using platform::ErrorKind;
using reconnect::Clock;
using reconnect::Keeper;
using reconnect::State;

namespace {

// The api's own functions are handed in instead of stubs, so the tests below check the texts users
// see, such as "1007 already used bus id: 1-1".
reconnect::Wording Wording() { return {api::AttemptFailureText, api::NumberOfDetach}; }

// A driver with ports that attaches and unplugs, and a box that answers as told.
struct FakeDriver : attach::DeviceOperations {
  std::map<int, std::pair<std::string, std::string>> ports;  // port -> host, bus id
  // With kNone attaches succeed; another kind makes each attach fail until a test changes it.
  platform::ErrorKind attachFailure = platform::ErrorKind::kNone;
  // Attach, Detach and Release are recorded in call order, List is not, so a test can compare the
  // whole list without counting look-ups.
  std::vector<std::string> calls;
  // Not owned. It must be set before the first Attach, which reads the locks through it.
  attach::DeviceState* devices = nullptr;
  bool keyLockedDuringAttach = false;

  bool CanCarryTraffic() override { return true; }
  // The call and the state of the device's lock are recorded before the told failure is returned,
  // so refused attempts show up in calls too.
  platform::Result<int> Attach(const std::string& host, const std::string& busid) override {
    calls.push_back("attach " + host + " " + busid);
    keyLockedDuringAttach = devices->locks.IsLocked(attach::DeviceKey(host, busid));
    if (attachFailure != platform::ErrorKind::kNone) return platform::Error::Bare(attachFailure, "as told");
    // Takes the lowest free port: with 0 and 2 in use the device gets 1.
    int port = 0;
    while (ports.count(port)) ++port;
    ports[port] = {host, busid};
    return port;
  }
  // Without a port it records "unplug -1" and erases nothing. The suffix " and release" lets a
  // test tell a plain unplug from one that also asks for the device's release at the box.
  platform::Error Detach(std::optional<int> port, const std::optional<attach::BoxDevice>& release) override {
    calls.push_back("unplug " + std::to_string(port.value_or(-1)) + (release ? " and release" : ""));
    ports.erase(port.value_or(-1));
    return {};
  }
  platform::Error Release(const attach::BoxDevice&) override {
    calls.push_back("release");
    return {};
  }
  platform::Result<std::vector<attach::ImportedDevice>> List() override {
    std::vector<attach::ImportedDevice> listed;
    // Each entry is listed as in use, even one whose attacher has ended, so a dead port looks like
    // a live one here. The map keeps the host first, the listed device takes the bus id first.
    for (const auto& [port, device] : ports) listed.push_back({port, attach::kPortInUse, 0, 0, 3, device.second, device.first});
    return listed;
  }
};

// The text "as told" should never reach lastError: the expected texts follow from the kind of
// failure.
platform::Error Failure(platform::ErrorKind kind) { return platform::Error::Bare(kind, "as told"); }

constexpr const char* kHost = "10.0.0.5";
constexpr const char* kBusid = "1-1";
// The key is host and bus id joined by a colon, as the snapshot and the log lines show it.
constexpr const char* kKey = "10.0.0.5:1-1";

// Each test drives the keeper by hand: it reports events, calls RunDue with a chosen time, then
// compares the fake's calls and the snapshot. Time moves only through the arguments, so no test
// has to sleep.
class KeeperTest : public testing::Test {
 protected:
  KeeperTest() {
    devices.operations = driver;
    driver->devices = &devices;
  }
  // A fresh driver, as a case of a table starts with.
  void ResetDriver() {
    // The device state must be pointed at the new driver, and the driver back at the state;
    // otherwise calls would still go to the old fake, or Attach would follow a null pointer.
    driver = std::make_shared<FakeDriver>();
    devices.operations = driver;
    driver->devices = &devices;
  }

  // The device attached at port 0, as a successful attach from the API leaves it.
  void AttachedByUser() {
    // The port is filled in directly, so calls stays empty, and the empty error tells the keeper
    // that the first attach succeeded.
    driver->ports[0] = {kHost, kBusid};
    keeper.Want(kHost, kBusid, {}, t0);
  }
  // The port remains listed after the loss, which is why the keeper has to unplug it. The loss is
  // reported at t0, so the first retry is due at t0 + 1s.
  void Lose(AttacherStatus status, int port = 0) {
    driver->ports.erase(port);  // the driver keeps a record of the port, dead
    driver->ports[port] = {kHost, kBusid};
    keeper.AttacherEnded({kHost, kBusid, port, static_cast<int>(status)}, t0);
  }
  // The size check does not stop the test, so an empty list yields a default device instead of a
  // read past its end.
  reconnect::WantedDevice Only(Clock::time_point now) {
    const auto list = keeper.Snapshot(now);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? reconnect::WantedDevice{} : list.front();
  }

  testing_support::LogCapture log;
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  attach::DeviceState devices;
  // Declared after devices because it is built from them, which also means it is destroyed before
  // them.
  Keeper keeper{devices, Wording()};
  const Clock::time_point t0 = Clock::now();
};

}  // namespace

// The wait is one second doubled once per failed attempt: 0 gives 1s, 3 gives 8s, 4 gives 16s, and
// from 5 on it is 30s. The count of 40 checks that a long outage does not overflow the doubling. A
// standing refusal waits 30s whatever the count.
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

// The unplug has to come before the attempt, because a device still listed by the driver counts as
// attached and would not be attached again.
TEST_F(KeeperTest, LostDeviceHasItsDeadPortUnpluggedWithoutAReleaseAndIsAttachedAgainASecondLater) {
  AttachedByUser();
  Lose(AttacherStatus::kBoxClosed);
  auto shown = Only(t0);
  EXPECT_EQ(shown.state, State::kWaiting);
  EXPECT_EQ(shown.lastError, "the box closed the connection");
  // No attempt has failed yet, so the first step of the schedule applies.
  EXPECT_EQ(shown.nextAttemptInMs, 1000);

  keeper.RunDue(t0);  // the unplug at once, the attempt not yet
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"unplug 0"}));
  EXPECT_TRUE(driver->ports.empty());

  // Only the difference is checked, so the counter's starting value does not matter.
  const int64_t before = devices.portNum.load();
  keeper.RunDue(t0 + 1s);
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"unplug 0", "attach 10.0.0.5 1-1"}));
  EXPECT_TRUE(driver->keyLockedDuringAttach);
  EXPECT_EQ(devices.portNum.load(), before + 1);
  shown = Only(t0 + 1s);
  EXPECT_EQ(shown.state, State::kAttached);
  // Success clears the count and the error, so a later loss starts again at one second.
  EXPECT_EQ(shown.attempts, 0);
  EXPECT_EQ(shown.lastError, "");
  EXPECT_EQ(shown.nextAttemptInMs, std::nullopt);
  EXPECT_TRUE(log.HasInfo("[reconnect] lost 10.0.0.5:1-1: the box closed the connection"));
  EXPECT_TRUE(log.HasInfo("[reconnect] attached 10.0.0.5:1-1"));
}

// A null reason marks the one status that is no loss: when the driver side ended the attacher, the
// device is not put in line for a retry. Status 3 has no wording of its own and is shown by its
// number.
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
    // A keeper per case, so that no loss from the case before is carried over.
    Keeper own(devices, Wording());
    driver->ports = {{0, {kHost, kBusid}}};
    own.Want(kHost, kBusid, {}, t0);
    own.AttacherEnded({kHost, kBusid, 0, static_cast<int>(c.status)}, t0);
    const auto shown = own.Snapshot(t0).at(0);
    EXPECT_EQ(shown.state, c.reason ? State::kWaiting : State::kAttached);
    EXPECT_EQ(shown.lastError, c.reason ? c.reason : "");
  }
}

// Three ways to be left alone: never wanted, ended from the driver side, and let go by the user
// before the loss.
TEST_F(KeeperTest, DevicesNotWantedAreLeftAsTheyAre) {
  Lose(AttacherStatus::kBoxClosed);  // never wanted
  keeper.Want(kHost, "2-2", {}, t0);
  // unplugged on the driver side: a detach
  keeper.AttacherEnded({kHost, "2-2", 1, static_cast<int>(AttacherStatus::kDriverEnded)}, t0);
  AttachedByUser();
  keeper.Unwant(kHost, kBusid);
  Lose(AttacherStatus::kBoxClosed);
  // Sixty seconds is beyond the longest wait of thirty, so an attempt scheduled by mistake would
  // have run by now.
  keeper.RunDue(t0 + 60s);
  EXPECT_TRUE(driver->calls.empty());
  // The one entry left is 2-2, since 1-1 was let go.
  EXPECT_EQ(keeper.Snapshot(t0).size(), 1u);
}

TEST_F(KeeperTest, FailedAttemptsWaitLongerEachTimeUpToThirtySeconds) {
  AttachedByUser();
  Lose(AttacherStatus::kBoxFailed);
  driver->attachFailure = ErrorKind::kUnreachable;
  auto now = t0;
  // Removes the dead port first, so the attempts that follow do not find the device on the driver.
  keeper.RunDue(now);
  // Each round checks the wait and then moves the time exactly to its end, where the next attempt
  // fails. The seven attempts fall 1, 3, 7, 15, 31, 61 and 91 seconds after the loss.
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
  // The second search starts one character after the first hit, so finding nothing means the loss
  // was logged once.
  EXPECT_EQ(log.Text().find("[reconnect] lost", log.Text().find("[reconnect] lost") + 1), std::string::npos)
      << "one line per change of state, not per attempt";
}

// Each case fails once after a loss. An ordinary failure then waits 2s, the step for one failed
// attempt, while a refusal that would likely be repeated goes straight to 30s.
TEST_F(KeeperTest, RefusalsThatStandWaitThirtySecondsAndOthersKeepTheShortSchedule) {
  const struct {
    ErrorKind failure;
    const char* error;
    int64_t wait;
  } cases[] = {{ErrorKind::kBusy, "1007 already used bus id: 1-1", 30000},
               {ErrorKind::kNotFound, "1008 non-existent bus id: 1-1", 30000},
               {ErrorKind::kNoDriver, "1009 vhci driver is not loaded", 30000},
               {ErrorKind::kNoFreePort, "1010 no available port", 30000},
               {ErrorKind::kFailed, "1001 failed to attach: 1.000000", 2000},
               {ErrorKind::kNotHandedOver, "the attacher could not be started", 2000},
               {ErrorKind::kInternal, "the attach failed with result 1", 2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ResetDriver();
    Keeper own(devices, Wording());
    own.Want(kHost, kBusid, {}, t0);
    own.AttacherEnded({kHost, kBusid, 0, static_cast<int>(AttacherStatus::kBoxClosed)}, t0);
    driver->attachFailure = c.failure;
    // One second after the loss both the unplug and the first attempt are due, so a single call
    // does both.
    own.RunDue(t0 + 1s);
    const auto shown = own.Snapshot(t0 + 1s).at(0);
    EXPECT_EQ(shown.lastError, c.error);
    EXPECT_EQ(shown.nextAttemptInMs, c.wait);
  }
}

TEST_F(KeeperTest, AStartUpEntryIsWantedEvenWhenItsFirstAttachFailed) {
  // The failed first attach counts as attempt one, and busy is a standing refusal, hence 30s
  // instead of 2s.
  keeper.Want(kHost, kBusid, Failure(ErrorKind::kBusy), t0);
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
  keeper.Want(kHost, kBusid, Failure(ErrorKind::kUnreachable), t0);
  // Put there without the keeper, at a port it has not noted; the look at the driver's list comes
  // before an attempt.
  driver->ports[3] = {kHost, kBusid};
  keeper.RunDue(t0 + 2s);
  EXPECT_TRUE(driver->calls.empty());
  EXPECT_EQ(Only(t0 + 2s).state, State::kAttached);
}

// An unreachable box would next be tried after 2s, so an attempt at 100ms can only come from its
// being seen. A busy device was refused by a box that did answer, so seeing that box changes
// nothing, and another host's address does not match.
TEST_F(KeeperTest, TheBoxSeenAgainIsTriedAtOnceOnlyWhenItCouldNotBeReached) {
  const struct {
    ErrorKind failure;
    const char* seen;
    bool tried;
  } cases[] = {
      {ErrorKind::kUnreachable, kHost, true}, {ErrorKind::kUnreachable, "10.0.0.6", false}, {ErrorKind::kBusy, kHost, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.failure)) + " " + c.seen);
    ResetDriver();
    Keeper own(devices, Wording());
    own.Want(kHost, kBusid, Failure(c.failure), t0);
    own.BoxSeen(c.seen, t0 + 100ms);
    own.RunDue(t0 + 100ms);
    EXPECT_EQ(driver->calls.size(), c.tried ? 1u : 0u);
  }
}

TEST_F(KeeperTest, NoAttemptStartsOnceTheUserLetGo) {
  AttachedByUser();
  Lose(AttacherStatus::kBoxClosed);
  keeper.RunDue(t0);
  // The unplug has already run but the retry is still waiting; letting go removes the entry and
  // the retry with it.
  keeper.Unwant(kHost, kBusid);
  keeper.RunDue(t0 + 60s);
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"unplug 0"}));
  EXPECT_TRUE(keeper.Snapshot(t0).empty());
}

// 1-1 is still at its port and is left alone. 2-2 counts as lost, and since its port is already
// gone there is nothing to unplug. 3-3 does not sit out its 2s.
TEST_F(KeeperTest, AfterAResumeAttachedDevicesAreLookedForAndWaitingOnesTriedAtOnce) {
  AttachedByUser();
  keeper.Want(kHost, "2-2", {}, t0);  // attached too, but its port is gone
  keeper.Want(kHost, "3-3", Failure(ErrorKind::kUnreachable), t0);
  keeper.CheckAll(t0);
  keeper.RunDue(t0);
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"attach 10.0.0.5 2-2", "attach 10.0.0.5 3-3"}));
  for (const auto& shown : keeper.Snapshot(t0)) EXPECT_EQ(shown.state, State::kAttached) << shown.key;
  EXPECT_TRUE(log.HasInfo("[reconnect] lost 10.0.0.5:2-2: the port was gone when the system resumed"));
}

TEST_F(KeeperTest, AnEarlierPortsAttacherEndingLeavesTheLiveOneAlone) {
  keeper.Want(kHost, kBusid, Failure(ErrorKind::kUnreachable), t0);
  keeper.RunDue(t0 + 2s);  // attached here at port 0, which the keeper notes
  // The same device is now listed at two ports, 0 from the keeper's attach and 5 from an earlier
  // one. The ending is matched by port as well as by device, so 5 is unplugged and the device
  // stays attached through 0.
  driver->ports[5] = {kHost, kBusid};
  keeper.AttacherEnded({kHost, kBusid, 5, static_cast<int>(AttacherStatus::kBoxTimedOut)}, t0 + 3s);
  keeper.RunDue(t0 + 3s);
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"attach 10.0.0.5 1-1", "unplug 5"}));
  EXPECT_EQ(Only(t0 + 3s).state, State::kAttached);
}
