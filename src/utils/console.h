// The console logger (stderr, dated lines) and line-flushed standard output prints.
#pragma once

#include <sstream>
#include <string>

namespace utils {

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

// Writes text to standard output and flushes at once, so that a reader sees each line as it
// happens. The text is written as given; add the newline yourself.
void PrintStdout(const std::string& text);

}  // namespace utils
