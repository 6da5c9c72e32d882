// Windows: a hidden top-level window that receives the system's suspend and resume notices.
#include "platform/resume_notices.h"

#include <windows.h>

#include <exception>

#include "platform/error.h"
#include "platform/win32/handles.h"

namespace platform {
namespace {

// Tests find the window by this name (FindWindowW).
constexpr const wchar_t* kWindowClass = L"BrambleResumeWatchWindow";
constexpr const char* kWindowClassName = "BrambleResumeWatchWindow";

struct WindowClassTraits {
  using Value = ATOM;
  static Value Invalid() { return 0; }
  static bool IsValid(Value atom) { return atom != 0; }
  // The class by its atom, as MAKEINTATOM does, which yields a narrow pointer here.
  static void Close(Value atom) {
    ::UnregisterClassW(reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(atom)), ::GetModuleHandleW(nullptr));
  }
};

struct SuspendResumeTraits {
  using Value = HPOWERNOTIFY;
  static Value Invalid() { return nullptr; }
  static bool IsValid(Value registration) { return registration != nullptr; }
  static void Close(Value registration) { ::UnregisterSuspendResumeNotification(registration); }
};

struct WatchState {
  const std::function<void()>* onResume = nullptr;
  // One resume brings PBT_APMRESUMEAUTOMATIC, then PBT_APMRESUMESUSPEND as well once a user is at
  // the console (which may be much later), and each of them twice when both the registration and
  // the broadcast reach the window. Only the first resume notice after a suspend notice (or the
  // first since the watch began) is a new resume.
  bool resumeReported = false;
  bool failed = false;
  std::string failure;
};

// Called with the exception's text; copying it may itself fail, the watch ends all the same.
void EndWatch(WatchState& state, const char* what) noexcept {
  state.failed = true;
  try {
    state.failure = what;
  } catch (...) {
  }
  ::PostQuitMessage(0);
}

void OnPowerNotice(WatchState& state, WPARAM event) {
  if (event == PBT_APMSUSPEND) state.resumeReported = false;
  if (event != PBT_APMRESUMEAUTOMATIC && event != PBT_APMRESUMESUSPEND) return;
  if (state.resumeReported) return;
  state.resumeReported = true;
  // The system waits for every window's answer before it goes on with the next one.
  ::ReplyMessage(TRUE);
  (*state.onResume)();
}

// No exception may leave a window procedure: it would unwind through the system's frames.
LRESULT CALLBACK WatchProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* state = reinterpret_cast<WatchState*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message != WM_POWERBROADCAST || state == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
  try {
    OnPowerNotice(*state, wParam);
  } catch (const std::exception& e) {
    EndWatch(*state, e.what());
  } catch (...) {
    EndWatch(*state, "unknown exception");
  }
  return TRUE;
}

// A failure of a call that may leave no error number: Wine without a display driver makes no
// top-level window and says nothing.
Error Failure(const char* call, DWORD code) {
  if (code == 0) return Error::Reason(call, kWindowClassName, "the system gave no reason");
  return Error::System(call, kWindowClassName, static_cast<int>(code));
}

Error PumpMessages(const WatchState& state) {
  MSG message;
  BOOL got;
  while ((got = ::GetMessageW(&message, nullptr, 0, 0)) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  if (got < 0) return Failure("GetMessage", ::GetLastError());
  if (state.failed) return Error::Reason("onResume", "", state.failure);
  return {};
}

}  // namespace

Error RunResumeWatch(const std::function<void()>& onResume) {
  WatchState state;
  state.onResume = &onResume;
  const HINSTANCE module = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WatchProcedure;
  windowClass.hInstance = module;
  windowClass.lpszClassName = kWindowClass;
  const Owner<WindowClassTraits> registeredClass(::RegisterClassExW(&windowClass));
  if (!registeredClass.Valid()) return Failure("RegisterClassEx", ::GetLastError());
  // Top-level, not HWND_MESSAGE: message-only windows get no broadcasts. It is never shown.
  const OwnedWindow window(::CreateWindowExW(0, kWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, module, nullptr));
  if (!window.Valid()) return Failure("CreateWindowEx", ::GetLastError());
  ::SetWindowLongPtrW(window.Get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state));
  // Machines with modern standby tell only registered windows of suspend and resume.
  const Owner<SuspendResumeTraits> registration(::RegisterSuspendResumeNotification(window.Get(), DEVICE_NOTIFY_WINDOW_HANDLE));
  if (!registration.Valid()) return Failure("RegisterSuspendResumeNotification", ::GetLastError());
  return PumpMessages(state);
}

}  // namespace platform
