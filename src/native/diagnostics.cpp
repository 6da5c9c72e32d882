// Whole-line diagnostics of the native part.
#include "native/diagnostics.h"

#include <cstdarg>
#include <cstdio>

#include "utils/output.h"

namespace native {
namespace {

// Builds each message into one complete line before printing it with a single call, info and
// errors to stderr and notes to stdout. Messages are usually worded through Format, and the prefix
// and any missing line end are added here.
std::string Line(const char* level, const std::string& text) {
  std::string line = std::string("bramble: ") + level + ": " + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

}  // namespace

void LogInfo(const std::string& text) { utils::PrintStderr(Line("info", text)); }
void LogError(const std::string& text) { utils::PrintStderr(Line("error", text)); }
void Note(const std::string& text) { utils::PrintStdout(text); }

void LogInfoLines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) LogInfo(line);
}

void LogFailedStep(const platform::Error& error) {
  if (error.Code() == 0) return LogInfo("failed to " + error.Call() + "\n");
  LogInfo(
      Format("failed to %s: 0x%lx\n", error.Call().c_str(), static_cast<unsigned long>(static_cast<unsigned int>(error.Code()))));
}

std::string Format(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 2047 characters plus the terminator; a line end lost that way is
  // put back by Line for logged messages.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace native
