// The console logger.
#include "logging/console.h"

#include <ctime>

#include "platform/local_time.h"
#include "runtime/output.h"

namespace logging {

// Puts the local time before the text and hands both, line end included, to standard error in one
// call.
void ConsoleLine(const std::string& text) {
  const std::tm now = platform::LocalTimeNow();
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &now);
  runtime::PrintStderr(std::string(stamp) + " " + text + "\n");
}

}  // namespace logging
