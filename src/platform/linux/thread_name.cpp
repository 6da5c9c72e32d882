// Linux: thread names through pthread_setname_np, which refuses names over 15 bytes.
#include "platform/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace platform {

void NameThisThread(const char* name) {
  char shortened[16] = {};
  std::strncpy(shortened, name, sizeof shortened - 1);
  pthread_setname_np(pthread_self(), shortened);
}

}  // namespace platform
