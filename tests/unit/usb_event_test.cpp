// The USB change watcher: the throttle on a hand-driven clock, kernel uevent messages, and the
// handler that compares the port count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "fake_device_operations.h"
#include "log_capture.h"
#include "manual_timers.h"
#include "test_support.h"
#include "usb_event/throttle.h"
#include "usb_event/uevent.h"
#include "usb_event/usb_event.h"

namespace {

using testing_support::ManualTimers;

using ms = std::chrono::milliseconds;

}  // namespace

TEST(Throttle, BurstsCollapseIntoALeadingAndATrailingCall) {
  struct Case {
    const char* name;
    std::vector<int> noticesAt;  // ms
    std::vector<int> callsAt;    // ms
  };
  const std::vector<Case> cases = {
      {"one notice", {0}, {0}},
      {"five within a second", {0, 200, 400, 600, 800}, {0, 2800}},
      {"a notice after the trailing run passes at once", {0, 500, 3000}, {0, 2500, 3000}},
      {"spaced beyond the interval", {0, 2100, 4200}, {0, 2100, 4200}},
      // The leading call's hold runs out at 2000; the notice at 2100 passes at once and drops the
      // trailing call that 1900 had armed for 3900.
      {"a late notice cancels a trailing call not yet fired", {0, 1900, 2100}, {0, 2100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto timers = std::make_shared<ManualTimers>();
    std::vector<int> calls;
    usb_event::Throttle throttle([&] { calls.push_back(static_cast<int>(timers->Now().count())); }, ms(2000), timers);
    for (int at : c.noticesAt) {
      timers->Advance(ms(at) - timers->Now());
      throttle();
    }
    timers->Advance(ms(10000));
    EXPECT_EQ(calls, c.callsAt);
  }
}

TEST(Throttle, ArrivalAndRemovalHaveSeparateThrottles) {
  auto timers = std::make_shared<ManualTimers>();
  std::vector<std::string> calls;
  usb_event::Throttle arrivals([&] { calls.push_back("in"); }, ms(2000), timers);
  usb_event::Throttle removals([&] { calls.push_back("out"); }, ms(2000), timers);
  arrivals();
  removals();
  EXPECT_EQ(calls, (std::vector<std::string>{"in", "out"}));
}

namespace {

std::string Uevent(const std::string& action, const std::vector<std::string>& lines) {
  std::string message = action + "@/devices/pci0000:00/0000:00:14.0/usb1/1-2";
  message.push_back('\0');
  for (const auto& line : lines) {
    message += line;
    message.push_back('\0');
  }
  return message;
}

}  // namespace

TEST(Uevent, OnlyWholeUsbDevicesAddedOrRemovedCount) {
  using usb_event::UsbNotice;
  struct Case {
    const char* name;
    std::string message;
    std::optional<UsbNotice> notice;
  };
  const std::vector<Case> cases = {
      {"device added", Uevent("add", {"ACTION=add", "DEVPATH=/devices/x", "SUBSYSTEM=usb", "DEVTYPE=usb_device", "SEQNUM=1"}),
       UsbNotice::kArrival},
      {"device removed", Uevent("remove", {"ACTION=remove", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}), UsbNotice::kRemoval},
      {"interface", Uevent("add", {"ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_interface"}), std::nullopt},
      {"other subsystem", Uevent("remove", {"ACTION=remove", "SUBSYSTEM=block", "DEVTYPE=disk"}), std::nullopt},
      {"bind", Uevent("bind", {"ACTION=bind", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}), std::nullopt},
      {"header and action disagree", Uevent("add", {"ACTION=remove", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}), std::nullopt},
      {"udev re-broadcast", std::string("libudev\0\xfe\xed\xca\xfe", 12) + "ACTION=add", std::nullopt},
      {"no header line", "ACTION=add", std::nullopt},
      {"empty", "", std::nullopt},
      {"last value without its zero", Uevent("remove", {"ACTION=remove", "SUBSYSTEM=usb"}) + "DEVTYPE=usb_device",
       UsbNotice::kRemoval},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usb_event::ParseUevent(c.message), c.notice);
  }
}

TEST(UsbChangeHandler, SendsTheEventOnlyWhenTheRemovalChangedThePortCount) {
  attach::DeviceState devices;
  auto fake = std::make_shared<testing_support::FakeDeviceOperations>();
  devices.operations = fake;
  testing_support::LogCapture log;
  std::vector<std::string> sent;
  auto send = [&](const std::string& topic, const nlohmann::json& payload) { sent.push_back(topic + " " + payload.dump()); };
  const std::vector<attach::ImportedDevice> twoPorts = {{0, 6, 0, 0, 3, "1-1", "h"}, {1, 6, 0, 0, 3, "1-2", "h"}};
  struct Step {
    bool isAttached;
    std::vector<attach::ImportedDevice> ports;
    int64_t portNumBefore;
    int64_t portNumAfter;
    bool sends;
    std::string logLine;
  };
  const std::vector<Step> steps = {
      {true, twoPorts, 2, 2, false, "[usb event] isAttached: true"},
      {false, twoPorts, 2, 2, false, "[usb event] portNum: 2 portListNum: 2"},
      {false, twoPorts, 3, 2, true, "[usb event] portNum: 3 portListNum: 2"},
      {false, twoPorts, -1, 2, true, "[usb event] portNum: -1 portListNum: 2"},
      {false, {}, 2, 0, true, "[usb event] portNum: 2 portListNum: 0"},  // a failed listing counts as none
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.logLine);
    fake->ports = step.ports;
    fake->listFailure = step.ports.empty() ? platform::ErrorKind::kNoDriver : platform::ErrorKind::kNone;
    devices.portNum = step.portNumBefore;
    sent.clear();
    const size_t logged = log.Text().size();
    usb_event::HandleUsbChange(devices, send, step.isAttached);
    const std::string lines = log.Text().substr(logged);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), step.isAttached ? 1 : 2) << lines;
    EXPECT_EQ(devices.portNum.load(), step.portNumAfter);
    EXPECT_EQ(sent, step.sends ? std::vector<std::string>{R"(TOPIC_USB_DEVICE_CHANGE {"isAttached":false})"}
                               : std::vector<std::string>{});
    EXPECT_TRUE(log.HasInfo(step.logLine));
  }
  EXPECT_TRUE(log.HasInfo("[usb event] isAttached: false"));
}
