// Win32: the wide command line, a UTF-8 console and binary standard streams.
#include "platform/program_io.h"

#include <windows.h>
// shellapi.h needs the declarations of windows.h first.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/win32/win_error.h"

namespace platform {

std::vector<std::string> Utf8Arguments(int, char**) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (!wide) return out;
  for (int i = 1; i < count; ++i) out.push_back(Narrow(wide[i], CP_UTF8));
  LocalFree(wide);
  return out;
}

void PrepareStandardStreams() {
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace platform
