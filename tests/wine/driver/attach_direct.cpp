// Test only: "attach_direct.exe HOST BUSID" attaches as the service would and prints "result R code
// C" on standard output, with the numbers the older service gave the outcome; the diagnostics go to
// standard error as the service writes them.
#include <winsock2.h>

#include <cstdio>

#include "api/compatibility.h"
#include "attach/device_operations.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: attach_direct HOST BUSID\n");
    return 2;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
  logging::SetDiagnosticEcho(api::MakeStandardStreamEcho());
  const auto attached = attach::MakeLocalDeviceOperations()->Attach(argv[1], argv[2]);
  const api::AttachNumbers numbers = api::NumbersOfAttach(attached.Failure());
  std::printf("result %d code %d\n", numbers.result, numbers.code);
  std::fflush(stdout);
  WSACleanup();
  return 0;
}
