// Win32: atomic file replacement with FlushFileBuffers and MoveFileEx.
#include "platform/files.h"

#include "platform/error.h"
#include "platform/win32/handles.h"
#include "platform/win32/win_error.h"

namespace platform {
namespace {
// The code is passed in, so each caller reads GetLastError itself, right at the failed call.
Error CallError(const std::string& call, const std::string& path, DWORD code) {
  return Error::System(call, path, static_cast<int>(code));
}
}  // namespace

// Writes a sibling file, path plus ".tmp", and moves it over the target, which keeps its old
// contents until the move.
Error ReplaceFileContents(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".tmp";
  const std::wstring wideTemp = Widen(temp, CP_UTF8);
  Error error;
  {
    // The block closes the file before the move: opened with share mode 0, it could not be renamed
    // while this handle is open.
    OwnedHandle file(CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) return CallError("open", temp, GetLastError());
    DWORD written = 0;
    if (!WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written != bytes.size()) {
      error = CallError("write", temp, GetLastError());
    } else if (!FlushFileBuffers(file.Get())) {
      error = CallError("flush", temp, GetLastError());
    }
  }
  // Reached with the data already flushed, so the new name never precedes its contents on disk.
  if (!error &&
      !MoveFileExW(wideTemp.c_str(), Widen(path, CP_UTF8).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = CallError("rename", temp, GetLastError());
  }
  // A failed open returned earlier, so the temporary file exists here.
  if (error) DeleteFileW(wideTemp.c_str());
  return error;
}

std::FILE* OpenPrivateFile(const std::string& path, OpenMode mode) {
  // "N" is the C runtime's _O_NOINHERIT; without it the runtime opens files inheritable.
  return _wfopen(Widen(path, CP_UTF8).c_str(), mode == OpenMode::kAppend ? L"abN" : L"wbN");
}

}  // namespace platform
