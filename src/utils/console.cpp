// Console logger and standard output prints.
#include "utils/console.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/local_time.h"

namespace utils {
namespace {
// Prints whole texts to standard error and standard output under one shared mutex, so that lines
// from several threads do not mix, even across the two streams.
std::mutex& OutputMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

void ConsoleLine(const std::string& text) {
  const std::tm now = platform::LocalTimeNow();
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &now);
  // Joined first so that a single fwrite under the lock emits it.
  const std::string line = std::string(stamp) + " " + text + "\n";
  std::lock_guard<std::mutex> lock(OutputMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void PrintStdout(const std::string& text) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace utils
