// Standard output and standard error writes that never interleave.
#include "runtime/output.h"

#include <cstdio>
#include <mutex>

namespace runtime {
namespace {

std::mutex& OutputMutex() {
  static std::mutex mutex;
  return mutex;
}

void WriteWhole(std::FILE* stream, const std::string& text) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void PrintStdout(const std::string& text) { WriteWhole(stdout, text); }

void PrintStderr(const std::string& text) { WriteWhole(stderr, text); }

}  // namespace runtime
