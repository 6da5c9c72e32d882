// Windows: the process heap's low-fragmentation front end manages itself; _heapmin hands the C
// runtime's free blocks back to the system.
#include "platform/heap.h"

#include <malloc.h>

namespace platform {

void TuneHeap() {}

void ReturnFreeHeap() { _heapmin(); }

}  // namespace platform
