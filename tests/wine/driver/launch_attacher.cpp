// Test only: "launch_attacher.exe bad-device|bad-socket" launches attacher.exe from the current
// folder as the native attach does, with one of the two handles not valid, so that the launch fails
// after the process was created. Prints "outcome failed" (or started, not-found) on standard output;
// the launch's diagnostics go to standard error as the native attach logs them.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "api/compatibility.h"
#include "attach/control_device.h"
#include "platform/attacher_launch.h"
#include "platform/socket_api.h"

namespace {

// A handle value that names nothing in this process: far above any handle it opens. (A closed
// handle's value would be reused by the launch's own pipe and process handles.)
HANDLE Unopened() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x3FFFFFFC)); }

}  // namespace

int main(int argc, char** argv) {
  const bool badDevice = argc == 2 && std::strcmp(argv[1], "bad-device") == 0;
  const bool badSocket = argc == 2 && std::strcmp(argv[1], "bad-socket") == 0;
  if (!badDevice && !badSocket) {
    std::fprintf(stderr, "usage: launch_attacher bad-device|bad-socket\n");
    return 2;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
  platform::Result<platform::OwnedSocket> socket = platform::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  HANDLE device = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!socket || device == nullptr) return 2;
  logging::SetDiagnosticEcho(api::MakeStandardStreamEcho());
  const platform::Error error = platform::LaunchAttacher(reinterpret_cast<intptr_t>(badDevice ? Unopened() : device),
                                                         badSocket ? reinterpret_cast<SOCKET>(Unopened()) : socket->Get());
  if (error) attach::DiagnoseLaunchStep(error);
  std::printf("outcome %s\n", !error ? "started" : error.Is(platform::ErrorKind::kNotFound) ? "not-found" : "failed");
  std::fflush(stdout);
  CloseHandle(device);
  socket->Reset();
  WSACleanup();
  return 0;
}
