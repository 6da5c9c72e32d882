// The platform's USB notice listener sets itself up: on Linux the kernel's uevent socket, on
// Windows (and under Wine) the message-only window and its device-interface registration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/usb_notifications.h"

#ifdef _WIN32
#include <windows.h>
#include <dbt.h>
#endif

namespace {

struct WatcherProbe {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  std::string problem;
  std::atomic<int> arrivals{0};
  std::atomic<int> removals{0};
  platform::UsbNoticeHandlers handlers;
};

// The loop never returns and keeps its window class registered, so one loop on a thread of its own
// serves every test (and every repetition) in the process.
WatcherProbe& RunningWatcher() {
  static WatcherProbe* const probe = [] {
    auto* made = new WatcherProbe;
    made->handlers.arrival = [made] { ++made->arrivals; };
    made->handlers.removal = [made] { ++made->removals; };
    made->handlers.started = [made](const std::string& problem) {
      std::lock_guard<std::mutex> lock(made->mutex);
      made->started = true;
      made->problem = problem;
      made->changed.notify_all();
    };
    std::thread([made] { platform::RunUsbNotificationLoop(made->handlers); }).detach();
    return made;
  }();
  return *probe;
}

// The problem text the listener reported, once it has; fails the test when it never does.
std::string WaitForStart(WatcherProbe& probe) {
  std::unique_lock<std::mutex> lock(probe.mutex);
  const bool started = probe.changed.wait_for(lock, std::chrono::seconds(30), [&] { return probe.started; });
  EXPECT_TRUE(started) << "the listener never called its started handler";
  return probe.problem;
}

}  // namespace

TEST(UsbNotifications, ListenerSetsUpWithoutAProblem) {
  WatcherProbe& probe = RunningWatcher();
  // Linux: the NETLINK_KOBJECT_UEVENT socket opened and joined the kernel's event group. Windows:
  // the class registered, the window made, and RegisterDeviceNotification succeeded.
  EXPECT_EQ(WaitForStart(probe), "");
#ifdef _WIN32
  const HWND window = ::FindWindowExA(HWND_MESSAGE, nullptr, "USBNotificationWindowClass", nullptr);
  ASSERT_NE(window, nullptr) << "no message-only window of the listener's class";
  // The window belongs to the listener's thread, whose loop dispatches its messages.
  EXPECT_NE(::GetWindowThreadProcessId(window, nullptr), ::GetCurrentThreadId());
#endif
}

#ifdef _WIN32
// What the system sends for a USB device interface: WM_DEVICECHANGE with a
// DEV_BROADCAST_DEVICEINTERFACE. SendMessage to another thread's window returns once that thread's
// loop has run the window procedure, so the handlers have been called by then.
TEST(UsbNotifications, DeviceChangeMessagesReachTheHandlers) {
  WatcherProbe& probe = RunningWatcher();
  ASSERT_EQ(WaitForStart(probe), "");
  const HWND window = ::FindWindowExA(HWND_MESSAGE, nullptr, "USBNotificationWindowClass", nullptr);
  ASSERT_NE(window, nullptr);

  DEV_BROADCAST_DEVICEINTERFACE_A notice{};
  notice.dbcc_size = sizeof notice;
  notice.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  notice.dbcc_classguid = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
  const int arrivals = probe.arrivals;
  const int removals = probe.removals;

  EXPECT_EQ(::SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&notice)), 0);
  EXPECT_EQ(probe.removals - removals, 1);
  EXPECT_EQ(probe.arrivals - arrivals, 0);

  EXPECT_EQ(::SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&notice)), 0);
  EXPECT_EQ(probe.removals - removals, 1);
  EXPECT_EQ(probe.arrivals - arrivals, 1);

  // Other device changes call neither handler.
  ::SendMessageA(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
  ::SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, reinterpret_cast<LPARAM>(&notice));
  EXPECT_EQ(probe.removals - removals, 1);
  EXPECT_EQ(probe.arrivals - arrivals, 1);
}
#endif
