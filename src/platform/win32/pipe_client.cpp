// Windows: the front-end's named pipe, opened for overlapped I/O so that a pending read does not
// hold up writes on the same handle.
#include "platform/pipe_client.h"

#include <windows.h>

#include <mutex>

#include "platform/error.h"
#include "platform/io_direction.h"
#include "platform/win32/handles.h"
#include "platform/win32/win_error.h"

namespace platform {
namespace {

class NamedPipe : public PipeStream {
 public:
  explicit NamedPipe(OwnedHandle handle) : handle_(std::move(handle)) {}

  Error ReadFull(uint8_t* data, size_t length) override {
    size_t done = 0;
    while (done < length) {
      DWORD moved = 0;
      const DWORD error = Transfer(IoDirection::kReceive, data + done, static_cast<DWORD>(length - done), moved);
      if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || (error == 0 && moved == 0)) {
        return done == 0 ? Error::Bare(ErrorKind::kPeerClosed, "EOF") : Error::Bare(ErrorKind::kTruncated, "unexpected EOF");
      }
      if (error != 0 && error != ERROR_MORE_DATA) return Error::System("read", "", static_cast<int>(error));
      done += moved;
    }
    return {};
  }

  Error Write(const std::string& bytes) override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    DWORD moved = 0;
    const DWORD error = Transfer(IoDirection::kSend, const_cast<char*>(bytes.data()), static_cast<DWORD>(bytes.size()), moved);
    if (error != 0) return Error::System("write", "", static_cast<int>(error));
    if (moved != bytes.size()) return Error::Reason("write", "", "short write");
    return {};
  }

 private:
  // One overlapped ReadFile or WriteFile, waited for to its end. Returns 0 or the Win32 error.
  DWORD Transfer(IoDirection direction, void* buffer, DWORD length, DWORD& moved) {
    const bool writing = direction == IoDirection::kSend;
    OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.Valid()) return ::GetLastError();
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.Get();
    const BOOL started = writing ? ::WriteFile(handle_.Get(), buffer, length, nullptr, &overlapped)
                                 : ::ReadFile(handle_.Get(), buffer, length, nullptr, &overlapped);
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return ::GetLastError();
    if (!::GetOverlappedResult(handle_.Get(), &overlapped, &moved, TRUE)) return ::GetLastError();
    return 0;
  }

  OwnedHandle handle_;
  std::mutex writeMutex_;
};

}  // namespace

std::string PipePath(const std::string& name) { return "\\\\.\\pipe\\" + name; }

Result<std::shared_ptr<PipeStream>> DialPipe(const std::string& name, std::chrono::milliseconds busyWait) {
  const std::wstring path = Widen(PipePath(name), CP_UTF8);
  // WaitNamedPipe fails at once when the pipe does not exist, and waits up to busyWait for a free
  // instance when every instance is busy.
  if (!::WaitNamedPipeW(path.c_str(), static_cast<DWORD>(busyWait.count()))) {
    const DWORD code = ::GetLastError();
    return Error::System("open", PipePath(name), static_cast<int>(code));
  }
  OwnedHandle handle(
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
  if (!handle.Valid()) {
    const DWORD code = ::GetLastError();
    return Error::System("open", PipePath(name), static_cast<int>(code));
  }
  return std::shared_ptr<PipeStream>(std::make_shared<NamedPipe>(std::move(handle)));
}

}  // namespace platform
