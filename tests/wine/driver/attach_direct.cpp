// Test only: "attach_direct.exe HOST BUSID" calls the native attach entry point as the service
// would and prints "result R code C" on standard output; the entry point's diagnostics go to
// standard error as usual.
#include <winsock2.h>

#include <cstdio>

#include "native/native.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: attach_direct HOST BUSID\n");
    return 2;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
  int code = 0;
  const int result = attach_device(argv[1], argv[2], nullptr, &code, 1);
  std::printf("result %d code %d\n", result, code);
  std::fflush(stdout);
  WSACleanup();
  return 0;
}
