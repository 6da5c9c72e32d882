// The console logger: dated lines on standard error.
#pragma once

#include <sstream>
#include <string>

namespace logging {

// Writes "yyyy/mm/dd hh:mm:ss text" to standard error as one whole line.
void ConsoleLine(const std::string& text);

// Console logger line built from several values, one space between them.
template <typename... Args>
void ConsolePrintln(const Args&... args) {
  std::ostringstream text;
  int index = 0;
  ((text << (index++ ? " " : "") << args), ...);
  ConsoleLine(text.str());
}

}  // namespace logging
