// Naming the calling thread for the system's tools (top -H, gdb, a Windows dump).
#pragma once

namespace platform {

// Names the calling thread. Linux keeps the first 15 bytes; a system without the call keeps the
// thread unnamed.
void NameThisThread(const char* name);

}  // namespace platform
