// The device core's diagnostics, through the service logger and the installed echo.
#include "logging/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace logging {
namespace {

// Sends each diagnostic to the service logger and then to the installed echo, while notes reach
// the echo alone. g_mutex guards the shared pointer.
std::mutex g_mutex;
std::shared_ptr<DiagnosticEcho> g_echo;

// Returns a copy, so the echo runs outside the lock and outlives a replacement made meanwhile.
std::shared_ptr<DiagnosticEcho> CurrentEcho() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_echo;
}

}  // namespace

void SetDiagnosticEcho(std::shared_ptr<DiagnosticEcho> echo) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_echo = std::move(echo);
}

void Diagnose(Level level, const std::string& text) {
  Logger()->Log(Level::kDebug, text);
  if (const auto echo = CurrentEcho()) echo->Line(level, text);
}

void Tell(DeviceNote note, int port) {
  if (const auto echo = CurrentEcho()) echo->Note(note, port);
}

std::string CFormat(const char* format, ...) {
  // Longer texts are cut to 2047 characters.
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace logging
