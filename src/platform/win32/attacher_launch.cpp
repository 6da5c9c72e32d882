// Win32: CreateProcess of attacher.exe with a stdin pipe, then DuplicateHandle of the device and
// socket handles into it.
#include "platform/attacher_launch.h"

#include <windows.h>

#include "native/diagnostics.h"
#include "platform/win32/unique_handle.h"

namespace platform {
namespace {

using native::Format;
using native::LogInfo;

bool Duplicate(HANDLE child, HANDLE source, HANDLE* copy) {
  return DuplicateHandle(GetCurrentProcess(), source, child, copy, 0, FALSE, DUPLICATE_SAME_ACCESS) != 0;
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

LaunchOutcome LaunchAttacher(intptr_t driverHandle, SocketHandle socket) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
    LogInfo(Format("failed to create stdin pipe: 0x%lx\n", GetLastError()));
    return LaunchOutcome::Failed;
  }
  UniqueHandle pipeRead(readEnd);
  UniqueHandle pipeWrite(writeEnd);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = readEnd;
  startup.hStdOutput = nullptr;
  startup.hStdError = nullptr;
  PROCESS_INFORMATION process{};
  wchar_t commandLine[] = L"attacher.exe";
  // A name without a path: only the current directory is searched, never PATH.
  if (!CreateProcessW(L"attacher.exe", commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    const DWORD error = GetLastError();  // saved before anything else can change it
    LogInfo(Format("failed to create process: 0x%lx\n", error));
    return error == ERROR_FILE_NOT_FOUND ? LaunchOutcome::NotFound : LaunchOutcome::Failed;
  }
  UniqueHandle childProcess(process.hProcess);
  UniqueHandle childThread(process.hThread);

  HANDLE deviceCopy = nullptr;
  if (!Duplicate(process.hProcess, reinterpret_cast<HANDLE>(driverHandle), &deviceCopy)) {
    LogInfo(Format("failed to dup hdev: 0x%lx\n", GetLastError()));
    return LaunchOutcome::Failed;
  }
  HANDLE socketCopy = nullptr;
  if (!Duplicate(process.hProcess, reinterpret_cast<HANDLE>(socket), &socketCopy)) {
    LogInfo(Format("failed to dup sockfd: 0x%lx\n", GetLastError()));
    return LaunchOutcome::Failed;
  }
  if (!WriteHandleValue(reinterpret_cast<intptr_t>(writeEnd), reinterpret_cast<uint64_t>(deviceCopy)) ||
      !WriteHandleValue(reinterpret_cast<intptr_t>(writeEnd), reinterpret_cast<uint64_t>(socketCopy))) {
    LogInfo("failed to write handle value\n");
    return LaunchOutcome::Failed;
  }
  return LaunchOutcome::Started;
}

}  // namespace platform
