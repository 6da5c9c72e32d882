// relay_win32.cpp: the attacher's relay on Windows, several overlapped reads in flight each way, written out in order.
#include <atomic>
#include <memory>
#include <thread>

#include "attacher/relay.h"
#include "platform/win32/handles.h"

namespace attacher {
namespace {

// Reads queued on a handle are filled in the order they were issued, so while one buffer is being
// written out the next ones already take in what arrives. Each buffer stays at 64 KiB, the most
// one write to the driver ever carried.
constexpr int kReadsInFlight = 4;
constexpr DWORD kBufferSize = 64 * 1024;

struct Slot {
  OVERLAPPED overlapped{};
  platform::OwnedHandle event;
  std::unique_ptr<uint8_t[]> data;
  bool pending = false;
};

// Both handles are moved with ReadFile/WriteFile: the driver handle is opened for overlapped I/O,
// and a socket of the system's TCP provider is a file handle too. Winsock calls are avoided on
// the socket because a socket that reached this process by handle duplication is not in every
// Winsock's table of this process (Wine answers WSAENOTSOCK), while file I/O on it always works.
class Direction {
 public:
  Direction(HANDLE from, HANDLE to, bool fromBox, std::atomic<bool>& done)
      : from_(from), to_(to), fromBox_(fromBox), done_(done) {}
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;

  // Carries until the source ends or either side fails, then ends what is still in flight.
  const Ending& HowEnded() const { return ending_; }

  void Run() {
    if (Prepare()) Loop();
    for (Slot& slot : slots_) {
      if (!slot.pending) continue;
      CancelIoEx(from_, &slot.overlapped);
      DWORD moved = 0;
      GetOverlappedResult(from_, &slot.overlapped, &moved, TRUE);  // the buffer is in use until then
      slot.pending = false;
    }
  }

 private:
  bool Prepare() {
    write_.event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!write_.event.Valid()) return false;
    for (Slot& slot : slots_) {
      slot.event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      slot.data.reset(new uint8_t[kBufferSize]);
      if (!slot.event.Valid() || !StartRead(slot)) return false;
    }
    return true;
  }

  void Loop() {
    for (int next = 0;; next = (next + 1) % kReadsInFlight) {
      Slot& slot = slots_[next];
      const long got = Finish(from_, slot);
      if (got <= 0) return EndAt(fromBox_, got < 0 ? GetLastError() : 0);
      if (!WriteAll(slot.data.get(), static_cast<DWORD>(got))) return EndAt(!fromBox_, ErrorOr(ERROR_BROKEN_PIPE));
      if (!StartRead(slot)) return EndAt(fromBox_, GetLastError());
    }
  }

  void EndAt(bool atBox, DWORD error) {
    ending_.atBox = atBox;
    ending_.error = static_cast<int>(error);
  }

  // A write that moved nothing leaves no error of its own.
  static DWORD ErrorOr(DWORD fallback) {
    const DWORD error = GetLastError();
    return error != 0 ? error : fallback;
  }

  bool StartRead(Slot& slot) {
    slot.overlapped = OVERLAPPED{};
    slot.overlapped.hEvent = slot.event.Get();
    if (!ReadFile(from_, slot.data.get(), kBufferSize, nullptr, &slot.overlapped) && GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    slot.pending = true;
    return true;
  }

  // Waits for the slot's request; bytes moved, or -1. A request issued after the other direction
  // cancelled everything would wait for ever, so it is cancelled here once the end is known.
  long Finish(HANDLE handle, Slot& slot) {
    if (done_.load()) CancelIoEx(handle, &slot.overlapped);
    DWORD moved = 0;
    const BOOL ok = GetOverlappedResult(handle, &slot.overlapped, &moved, TRUE);
    slot.pending = false;
    return ok ? static_cast<long>(moved) : -1;
  }

  bool WriteAll(const uint8_t* data, DWORD length) {
    while (length > 0) {
      write_.overlapped = OVERLAPPED{};
      write_.overlapped.hEvent = write_.event.Get();
      if (!WriteFile(to_, data, length, nullptr, &write_.overlapped) && GetLastError() != ERROR_IO_PENDING) {
        return false;
      }
      write_.pending = true;
      const long sent = Finish(to_, write_);
      if (sent <= 0) return false;
      data += sent;
      length -= static_cast<DWORD>(sent);
    }
    return true;
  }

  HANDLE from_;
  HANDLE to_;
  bool fromBox_;
  std::atomic<bool>& done_;
  Ending ending_;
  Slot slots_[kReadsInFlight];
  Slot write_;
};

}  // namespace

AttacherStatus Relay(Handle device, Socket socket) {
  const HANDLE box = reinterpret_cast<HANDLE>(socket);
  std::atomic<bool> done{false};
  Endings endings;
  // The first direction to end cancels everything in flight on both handles; the other one's
  // calls then end as aborted, unless the box's own error reaches it first.
  auto carry = [&done, &endings, device, box](HANDLE from, HANDLE to) {
    Direction direction(from, to, from == box, done);
    direction.Run();
    if (done.exchange(true)) {
      endings.later = direction.HowEnded();
      return;
    }
    endings.first = direction.HowEnded();
    CancelIoEx(device, nullptr);
    CancelIoEx(box, nullptr);
  };
  std::thread toBox(carry, device, box);
  carry(box, device);
  toBox.join();
  // A connection that keep-alive gave up on ends its pending reads with the network's time-out.
  for (Ending* ending : {&endings.first, &endings.later}) {
    if (ending->error == ERROR_SEM_TIMEOUT) ending->error = WSAETIMEDOUT;
  }
  return StatusFor(endings, WSAETIMEDOUT, ERROR_OPERATION_ABORTED);
}

}  // namespace attacher
