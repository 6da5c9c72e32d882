// Arguments and standard streams on Windows: the wide command line, and a console set to UTF-8.
#include <windows.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <memory>

#include "terminal.h"

namespace cli {
namespace {

// Takes the arguments from the process's wide command line and hands them on as UTF-8, with the
// console set to match. Utf8Arguments splits that line and passes each piece through ToUtf8, which
// asks for the size first and then converts.
std::string ToUtf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The size includes the closing zero: 1 means an empty text, 0 a failure.
  if (size <= 1) return "";
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

}  // namespace

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  int count = 0;
  // The array comes as one block that must be freed with LocalFree.
  const std::unique_ptr<LPWSTR, decltype(&LocalFree)> wide(CommandLineToArgvW(GetCommandLineW(), &count), &LocalFree);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(ToUtf8(wide.get()[i]));
  return args;
}

void PrepareStandardStreams() { SetConsoleOutputCP(CP_UTF8); }

bool StandardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

std::string ServiceStartAdvice() { return ""; }

}  // namespace cli
