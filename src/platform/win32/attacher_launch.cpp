// Win32: CreateProcess of attacher.exe with a stdin pipe and an explicit list of the handles it
// inherits, then DuplicateHandle of the device and socket handles into it.
#include "platform/attacher_launch.h"

#include <windows.h>

#include <thread>
#include <utility>
#include <vector>

#include "platform/thread_name.h"
#include "platform/win32/handles.h"

namespace platform {
namespace {

// How long a launch that failed half-way waits for the attacher it ended to be gone.
constexpr DWORD kEndWaitMs = 5000;

// The calling thread's last error as the failure of step, read before anything can change it.
Error LastError(const char* step) {
  const DWORD code = GetLastError();
  return Error::System(step, "", static_cast<int>(code));
}

bool Duplicate(HANDLE child, HANDLE source, HANDLE* copy) {
  return DuplicateHandle(GetCurrentProcess(), source, child, copy, 0, FALSE, DUPLICATE_SAME_ACCESS) != 0;
}

// The attribute list that limits inheritance to the given handles, whatever else is inheritable in
// this process (the C runtime's files, sockets of libraries, handles of other threads' launches).
class InheritList {
 public:
  explicit InheritList(HANDLE only) : handles_{only} {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = GetLastError();
      return;
    }
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(), handles_.size() * sizeof(HANDLE),
                                   nullptr, nullptr)) {
      error_ = GetLastError();
    }
  }
  ~InheritList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  DWORD ErrorCode() const { return error_; }
  LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // must stay put while the list is in use
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = 0;
};

// A child that is started suspended and released only once it has everything it needs. Until then
// its destructor ends it, closing first what was duplicated into it, so that a launch that fails
// half-way leaves no attacher waiting on its input and no copy of the box connection behind.
class PendingChild {
 public:
  explicit PendingChild(const PROCESS_INFORMATION& info) : process_(info.hProcess), thread_(info.hThread) {}
  ~PendingChild() {
    if (released_) return;
    for (HANDLE copy : copies_) {
      DuplicateHandle(process_.Get(), copy, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
    }
    TerminateProcess(process_.Get(), 1);
    WaitForSingleObject(process_.Get(), kEndWaitMs);
  }
  PendingChild(const PendingChild&) = delete;
  PendingChild& operator=(const PendingChild&) = delete;

  // Duplicates source into the child; the copy's value there, or nullptr.
  HANDLE Give(HANDLE source) {
    HANDLE copy = nullptr;
    if (!Duplicate(process_.Get(), source, &copy)) return nullptr;
    copies_.push_back(copy);
    return copy;
  }

  bool Release() {
    released_ = ResumeThread(thread_.Get()) != static_cast<DWORD>(-1);
    return released_;
  }

  // The process handle, for waiting on the released child.
  OwnedHandle TakeProcess() { return std::move(process_); }

 private:
  OwnedHandle process_;
  OwnedHandle thread_;
  std::vector<HANDLE> copies_;  // values in the child's process
  bool released_ = false;
};

// Waits on a thread of its own for the attacher to end, then tells onExit its exit code.
void WatchExit(OwnedHandle process, AttacherExit onExit) {
  // Detached: it lives as long as the attacher, and the attachers are bounded by the driver's ports.
  std::thread([process = std::move(process), onExit = std::move(onExit)] {
    NameThisThread("attacher wait");
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.Get(), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.Get(), &code)) {
      code = static_cast<DWORD>(-1);
    }
    try {
      onExit(static_cast<int>(code));
    } catch (...) {
    }
  }).detach();
}

// Creates the attacher suspended, with readEnd as its standard input and the only handle it
// inherits; a missing attacher is kNotFound.
Error StartSuspended(HANDLE readEnd, PROCESS_INFORMATION& process) {
  InheritList inherit(readEnd);
  if (inherit.ErrorCode() != 0) return Error::System("create process", "", static_cast<int>(inherit.ErrorCode()));
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = readEnd;
  startup.StartupInfo.hStdOutput = nullptr;
  startup.StartupInfo.hStdError = nullptr;
  startup.lpAttributeList = inherit.Get();
  wchar_t commandLine[] = L"attacher.exe";
  // A name without a path: only the current directory is searched, never PATH. Neither flag
  // detaches the console: the attacher still shares this process's.
  if (!CreateProcessW(L"attacher.exe", commandLine, nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                      nullptr, nullptr, &startup.StartupInfo, &process)) {
    const Error error = LastError("create process");  // saved before anything else can change it
    return error.Code() == ERROR_FILE_NOT_FOUND ? error.As(ErrorKind::kNotFound) : error;
  }
  return {};
}

}  // namespace

bool WriteHandleValue(intptr_t pipe, uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  DWORD written = 0;
  return WriteFile(reinterpret_cast<HANDLE>(pipe), bytes, sizeof bytes, &written, nullptr) && written == sizeof bytes;
}

bool AttacherPresent() {
  DWORD kind = 0;
  return GetBinaryTypeW(L"attacher.exe", &kind) != 0;
}

Error LaunchAttacher(intptr_t driverHandle, SocketHandle socket, AttacherExit onExit) {
  // Neither end is inheritable by default; only the read end is handed over, so the attacher sees
  // the end of its input when this side closes the write end.
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
    return LastError("create stdin pipe");
  }
  OwnedHandle pipeRead(readEnd);
  OwnedHandle pipeWrite(writeEnd);
  if (!SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return LastError("create stdin pipe");
  }
  PROCESS_INFORMATION process{};
  if (const Error error = StartSuspended(readEnd, process)) return error;
  PendingChild child(process);
  pipeRead.Reset();  // the child has its own copy now

  HANDLE deviceCopy = child.Give(reinterpret_cast<HANDLE>(driverHandle));
  if (deviceCopy == nullptr) {
    return LastError("dup hdev");
  }
  HANDLE socketCopy = child.Give(reinterpret_cast<HANDLE>(socket));
  if (socketCopy == nullptr) {
    return LastError("dup sockfd");
  }
  if (!WriteHandleValue(reinterpret_cast<intptr_t>(writeEnd), reinterpret_cast<uint64_t>(deviceCopy)) ||
      !WriteHandleValue(reinterpret_cast<intptr_t>(writeEnd), reinterpret_cast<uint64_t>(socketCopy))) {
    return Error::Reason("write handle value", "", "short write");
  }
  if (!child.Release()) {
    return LastError("resume process");
  }
  if (onExit) WatchExit(child.TakeProcess(), std::move(onExit));
  return {};
}

}  // namespace platform
