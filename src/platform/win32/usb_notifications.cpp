// Windows: a message-only window registered for USB device-interface notices, and its message loop.
#include "platform/usb_notifications.h"

#include <windows.h>
#include <dbt.h>

#include "platform/win32/handles.h"

namespace platform {
namespace {

// GUID_DEVINTERFACE_USB_DEVICE, spelt out so that no extra import library is needed for it.
constexpr GUID kUsbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
constexpr const char* kWindowClass = "USBNotificationWindowClass";

// Registration reports failure with null, so null is the one value that must not be unregistered.
struct NotificationTraits {
  using Value = HDEVNOTIFY;
  static Value Invalid() { return nullptr; }
  static bool IsValid(Value notification) { return notification != nullptr; }
  static void Close(Value notification) { ::UnregisterDeviceNotification(notification); }
};

// The window procedure has no context pointer of its own; there is one watcher per process.
const UsbNoticeHandlers* activeHandlers = nullptr;

// Runs on the thread that pumps the loop, so a slow handler holds up later notices. Messages sent
// while the window is being created must reach DefWindowProc, or the creation fails.
LRESULT CALLBACK WatcherProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_DEVICECHANGE) return ::DefWindowProcA(window, message, wParam, lParam);
  if (wParam == DBT_DEVICEARRIVAL && activeHandlers->arrival) activeHandlers->arrival();
  if (wParam == DBT_DEVICEREMOVECOMPLETE && activeHandlers->removal) activeHandlers->removal();
  return 0;
}

}  // namespace

int RunUsbNotificationLoop(const UsbNoticeHandlers& handlers) {
  // Set before the window exists, because the procedure uses the pointer without a null check.
  // Only the address is kept, so handlers must outlive the loop.
  activeHandlers = &handlers;
  std::string problem;
  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WatcherProcedure;
  windowClass.hInstance = ::GetModuleHandleA(nullptr);
  windowClass.lpszClassName = kWindowClass;
  if (!::RegisterClassExA(&windowClass)) problem = "RegisterClassEx failed: " + std::to_string(::GetLastError());
  const OwnedWindow window(::CreateWindowExA(0, kWindowClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr));
  // The first failure is the one reported: a class that did not register makes this call and the
  // registration below fail too.
  if (!window.Valid() && problem.empty()) problem = "CreateWindowEx failed: " + std::to_string(::GetLastError());

  DEV_BROADCAST_DEVICEINTERFACE_A filter{};
  filter.dbcc_size = sizeof filter;  // 32 bytes
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = kUsbDeviceInterface;
  const Owner<NotificationTraits> notification(::RegisterDeviceNotificationA(window.Get(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE));
  if (!notification.Valid() && problem.empty())
    problem = "RegisterDeviceNotification failed: " + std::to_string(::GetLastError());
  // Called once in either case, with an empty text when everything worked. The loop below is
  // entered even after a failure.
  if (handlers.started) handlers.started(problem);

  MSG message;
  // GetMessage gives 0 for WM_QUIT and -1 for an error, and both end the loop.
  while (::GetMessageA(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageA(&message);
  }
  return 0;
}

}  // namespace platform
