// The slot for the platform's thread-naming call.
#include "utils/thread_name.h"

#include <atomic>

namespace utils {
namespace {
std::atomic<ThreadNamer> namerSlot{nullptr};
}  // namespace

void SetThreadNamer(ThreadNamer namer) { namerSlot = namer; }

void NameThisThread(const char* name) {
  if (const ThreadNamer namer = namerSlot.load()) namer(name);
}

}  // namespace utils
