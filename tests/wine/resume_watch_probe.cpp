// Sends the resume watch's window the power notices the system sends, from another thread, for
// test_wine_resume.py. Usage: resume_watch_probe [--throw] [--broadcast] NOTICE...
// NOTICE is suspend, automatic or resumesuspend. --broadcast sends each to every top-level window,
// as the system does; --throw makes every call of onResume throw. Prints "window PARENT VISIBILITY"
// once the window is there, "NOTICE ANSWER CALLS" after each notice, then "ended [TEXT]" and
// "window gone|left" once the watch has been told to stop. resume_watch_probe --broadcast-only
// NOTICE... only broadcasts the notices, for the watch of another process, printing "NOTICE ANSWER".
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/resume_notices.h"

namespace {

constexpr const wchar_t* kWindowClass = L"BrambleResumeWatchWindow";
constexpr DWORD kFindWaitMs = 60000;
constexpr UINT kBroadcastTimeoutMs = 10000;

struct Watch {
  std::atomic<int> calls{0};
  std::atomic<bool> ended{false};
  std::string result;
};

WPARAM NoticeCode(const char* name) {
  if (std::strcmp(name, "suspend") == 0) return PBT_APMSUSPEND;
  if (std::strcmp(name, "automatic") == 0) return PBT_APMRESUMEAUTOMATIC;
  if (std::strcmp(name, "resumesuspend") == 0) return PBT_APMRESUMESUSPEND;
  return static_cast<WPARAM>(-1);
}

// The watch's window, or nullptr when the watch ended (could not start) or never made one.
HWND FindWatchWindow(const Watch& watch) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    if (const HWND window = ::FindWindowW(kWindowClass, nullptr)) return window;
    if (watch.ended || ::GetTickCount() - start > kFindWaitMs) return nullptr;
    ::Sleep(20);
  }
}

// What the window procedure answered; for a broadcast, that of the last window asked.
LRESULT SendNotice(HWND window, WPARAM code, bool broadcast) {
  DWORD_PTR answer = 0;
  if (broadcast) {
    ::SendMessageTimeoutW(HWND_BROADCAST, WM_POWERBROADCAST, code, 0, SMTO_ABORTIFHUNG, kBroadcastTimeoutMs, &answer);
  } else {
    answer = static_cast<DWORD_PTR>(::SendMessageW(window, WM_POWERBROADCAST, code, 0));
  }
  // The watch answers before it calls onResume; this returns only once that call is over.
  ::SendMessageW(window, WM_NULL, 0, 0);
  return static_cast<LRESULT>(answer);
}

void SendNotices(HWND window, const Watch& watch, int first, int argc, char** argv, bool broadcast) {
  for (int i = first; i < argc; ++i) {
    const WPARAM code = NoticeCode(argv[i]);
    if (code == static_cast<WPARAM>(-1)) {
      std::printf("unknown notice %s\n", argv[i]);
      continue;
    }
    const LRESULT answer = SendNotice(window, code, broadcast);
    std::printf("%s %lld %d\n", argv[i], static_cast<long long>(answer), watch.calls.load());
  }
}

}  // namespace

// Broadcasts the notices to every top-level window, as the system does, with no watch of its own:
// for a watch in another process.
int BroadcastOnly(int first, int argc, char** argv) {
  for (int i = first; i < argc; ++i) {
    const WPARAM code = NoticeCode(argv[i]);
    DWORD_PTR answer = 0;
    if (code != static_cast<WPARAM>(-1)) {
      ::SendMessageTimeoutW(HWND_BROADCAST, WM_POWERBROADCAST, code, 0, SMTO_ABORTIFHUNG, kBroadcastTimeoutMs, &answer);
    }
    std::printf("%s %lld\n", argv[i], static_cast<long long>(answer));
  }
  std::fflush(stdout);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--broadcast-only") == 0) return BroadcastOnly(2, argc, argv);
  bool throwing = false;
  bool broadcast = false;
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (std::strcmp(argv[first], "--throw") == 0) throwing = true;
    if (std::strcmp(argv[first], "--broadcast") == 0) broadcast = true;
  }
  Watch watch;
  std::thread watcher([&watch, throwing] {
    watch.result = platform::RunResumeWatch([&watch, throwing] {
                     ++watch.calls;
                     if (throwing) throw std::runtime_error("resume check failed");
                   }).Text();
    watch.ended = true;
  });
  const HWND window = FindWatchWindow(watch);
  if (window != nullptr) {
    const bool topLevel = ::GetAncestor(window, GA_PARENT) == ::GetDesktopWindow();
    std::printf("window %s %s\n", topLevel ? "top-level" : "child", ::IsWindowVisible(window) ? "visible" : "hidden");
    SendNotices(window, watch, first, argc, argv, broadcast);
    ::PostThreadMessageW(::GetWindowThreadProcessId(window, nullptr), WM_QUIT, 0, 0);
  }
  watcher.join();
  std::printf("ended %s\n", watch.result.c_str());
  std::printf("window %s\n", ::FindWindowW(kWindowClass, nullptr) == nullptr ? "gone" : "left");
  std::fflush(stdout);
  return 0;
}
