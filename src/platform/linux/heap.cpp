// Linux: glibc's allocator. Left to itself it keeps up to eight arenas per processor, each sized
// by the busiest moment of the threads that used it, and raises its threshold for mapping a
// block of its own after every large block freed, so the memory a burst took stays with the
// process. Four arenas and a fixed threshold keep the heap near what is in use (two arenas cost
// about a tenth of the requests/s in a burst of connections); malloc_trim hands back the free
// pages inside the arenas, which freeing alone leaves mapped.
#include "platform/heap.h"

#include <malloc.h>

namespace platform {
namespace {
constexpr int kArenas = 4;
constexpr int kOwnMappingBytes = 128 * 1024;  // glibc's starting threshold, kept from rising
}  // namespace

void TuneHeap() {
  mallopt(M_ARENA_MAX, kArenas);
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

void ReturnFreeHeap() { malloc_trim(0); }

}  // namespace platform
