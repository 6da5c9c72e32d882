// Names threads so that top -H, gdb and a Windows dump show what each one does.
#pragma once

namespace utils {

// The platform's call that names the calling thread. The ground layer makes no system calls, so
// the program hands its call in at start-up; until then threads stay unnamed.
using ThreadNamer = void (*)(const char* name);
void SetThreadNamer(ThreadNamer namer);

// Names the calling thread; Linux keeps the first 15 bytes of name.
void NameThisThread(const char* name);

}  // namespace utils
