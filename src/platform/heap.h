// The process heap's settings, and handing its free memory back to the system.
#pragma once

namespace platform {

// Set once at start, before the threads: how many pools the heap keeps for threads, and that large
// blocks go straight back to the system when freed.
void TuneHeap();

// Hands the heap's free pages back to the system; what is in use stays where it is.
void ReturnFreeHeap();

}  // namespace platform
