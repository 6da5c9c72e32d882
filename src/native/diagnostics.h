// Diagnostic lines of the native part ("bramble: info: …" on stderr) and its success notes (stdout).
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "platform/error.h"
#include "utils/format_text.h"

namespace native {

// Each line is written whole, so that lines of concurrent calls never mix. The text is given with
// its own line end, as the messages are worded; a missing one is added.
void LogInfo(const std::string& text);
void LogError(const std::string& text);
void Note(const std::string& text);
// Each of the lines as LogInfo, in order: the notes the platform layer gathers on its way.
void LogInfoLines(const std::vector<std::string>& lines);
// A failed platform step as the native messages word it: "failed to <call>: 0x<code>", without
// the code where the system gave none.
void LogFailedStep(const platform::Error& error);

// Runs an entry point's body so that no exception (memory running out, say) crosses into its C
// caller: it is logged and the entry point answers failure instead.
template <class Body>
int Guarded(int failure, Body body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    LogError(std::string("internal error: ") + e.what() + "\n");
  } catch (...) {
    LogError("internal error\n");
  }
  return failure;
}

// printf-style helpers: the native messages use C formats ("0x%lx", "%#0x", "%d").
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace native
