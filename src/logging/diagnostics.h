// The device core's diagnostics: each goes to the service logger at debug level and to the echo
// that start-up installs, which writes them on standard error. The service log keeps info and
// above, and what it holds is relied on entry by entry (one start entry, one entry a request, an
// error entry and report for each failure of the service itself): a machine without a driver
// would otherwise add an error entry and a report for every listing of the ports.
#pragma once

#include <memory>
#include <string>

#include "logging/logger.h"
#include "utils/format_text.h"

namespace logging {

// What the device core tells besides its diagnostics: a device it attached or ports it unplugged.
enum class DeviceNote { kAttached, kDetached, kAllDetached };

// Where diagnostics and notes are echoed beside the service log; the wording of each line is the
// echo's.
class DiagnosticEcho {
 public:
  virtual ~DiagnosticEcho() = default;
  virtual void Line(Level level, const std::string& text) = 0;
  virtual void Note(DeviceNote note, int port) = 0;
};

// The echo for every diagnostic from now on; none (the default) echoes nothing.
void SetDiagnosticEcho(std::shared_ptr<DiagnosticEcho> echo);

// One diagnostic line, without a line end: to the service logger (as a debug entry) and to the echo
// at its own level.
void Diagnose(Level level, const std::string& text);
inline void DiagnoseInfo(const std::string& text) { Diagnose(Level::kInfo, text); }
inline void DiagnoseError(const std::string& text) { Diagnose(Level::kError, text); }

// A note for the echo only: the service log has a line of its own for each of these.
void Tell(DeviceNote note, int port = -1);

// printf-style wording for diagnostics: their texts use C formats ("0x%lx", "%#0x", "%d").
std::string CFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace logging
