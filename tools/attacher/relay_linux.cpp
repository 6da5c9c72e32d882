// relay_linux.cpp: the attacher's relay on Linux, one thread a direction, splice(2) through a pipe where it works.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <thread>

#include "attacher/relay.h"
#include "platform/linux/fd.h"

namespace attacher {
namespace {

// The kernel moves a whole 64 KiB transfer and more in one call, instead of slicing it into the
// socket's default buffer; setting a size is only a wish, the system caps it.
constexpr int kSocketBuffer = 1024 * 1024;
constexpr int kPipeSize = 1024 * 1024;
// The copy used when splice does not work between the two ends.
constexpr size_t kCopyBuffer = 256 * 1024;

// Where one direction stands after a call.
enum class Step { kMoved, kEnd, kUnsupported };

// One direction: its two ends, and where it ended once it has.
struct Path {
  int from;
  int to;
  bool fromBox;
  Ending ending;

  // Notes that the source (or else the destination) closed or failed with error, and ends.
  Step EndAtSource(int error) { return EndAt(fromBox, error); }
  Step EndAtDestination(int error) { return EndAt(!fromBox, error); }

 private:
  Step EndAt(bool atBox, int error) {
    ending.atBox = atBox;
    ending.error = error;
    return Step::kEnd;
  }
};

// Waits until fd can be read or written; a descriptor handed over non-blocking answers EAGAIN.
void AwaitReady(int fd, short events) {
  pollfd entry{fd, events, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Sends every byte to the destination: kMoved, or kEnd when it is gone.
Step SendAll(Path& path, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t sent = ::send(path.to, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && WouldBlock()) {
      AwaitReady(path.to, POLLOUT);
      continue;
    }
    if (sent <= 0) return path.EndAtDestination(sent < 0 ? errno : EPIPE);
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return Step::kMoved;
}

// One read from the source, written out whole: kMoved, or kEnd when either side is done.
Step CopyOnce(Path& path, uint8_t* buffer) {
  for (;;) {
    const ssize_t got = ::recv(path.from, buffer, kCopyBuffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && WouldBlock()) {
      AwaitReady(path.from, POLLIN);
      continue;
    }
    if (got <= 0) return path.EndAtSource(got < 0 ? errno : 0);
    return SendAll(path, buffer, static_cast<size_t>(got));
  }
}

bool Unsupported() { return errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP; }

// A pipe that splice passes the pages through, and what it holds right now.
struct SplicePipe {
  platform::OwnedFd read;
  platform::OwnedFd write;
  size_t held = 0;

  bool Open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read.Reset(ends[0]);
    write.Reset(ends[1]);
    ::fcntl(ends[1], F_SETPIPE_SZ, kPipeSize);  // a smaller pipe only means more calls
    return true;
  }
};

// Empties the pipe into the destination by plain reads and sends, after splice out of it failed.
// The pipe is this process's own: failing to read it back counts as the destination's failure.
Step DrainByCopy(SplicePipe& pipe, Path& path, uint8_t* buffer) {
  while (pipe.held > 0) {
    const ssize_t got = ::read(pipe.read.Get(), buffer, pipe.held < kCopyBuffer ? pipe.held : kCopyBuffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return path.EndAtDestination(got < 0 ? errno : EPIPE);
    if (SendAll(path, buffer, static_cast<size_t>(got)) == Step::kEnd) return Step::kEnd;
    pipe.held -= static_cast<size_t>(got);
  }
  return Step::kMoved;
}

// Moves what the pipe holds into the destination. kUnsupported leaves the bytes in the pipe.
Step SpliceOut(SplicePipe& pipe, Path& path) {
  while (pipe.held > 0) {
    const ssize_t sent = ::splice(pipe.read.Get(), nullptr, path.to, nullptr, pipe.held, SPLICE_F_MOVE);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && WouldBlock()) {
      AwaitReady(path.to, POLLOUT);
      continue;
    }
    if (sent < 0 && Unsupported()) return Step::kUnsupported;
    if (sent <= 0) return path.EndAtDestination(sent < 0 ? errno : EPIPE);
    pipe.held -= static_cast<size_t>(sent);
  }
  return Step::kMoved;
}

// What is readable at the source into the pipe (it is empty here), then out to the destination.
Step SpliceOnce(Path& path, SplicePipe& pipe) {
  for (;;) {
    const ssize_t got = ::splice(path.from, nullptr, pipe.write.Get(), nullptr, kPipeSize, SPLICE_F_MOVE);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && WouldBlock()) {
      AwaitReady(path.from, POLLIN);
      continue;
    }
    if (got < 0 && Unsupported()) return Step::kUnsupported;
    if (got <= 0) return path.EndAtSource(got < 0 ? errno : 0);
    pipe.held = static_cast<size_t>(got);
    return SpliceOut(pipe, path);
  }
}

// Carries one direction until it ends. Splice saves the two copies through user memory; any
// pair of ends it refuses falls back to copying, without losing what the pipe already holds.
void Carry(Path& path) {
  SplicePipe pipe;
  bool splicing = pipe.Open();
  std::unique_ptr<uint8_t[]> buffer;
  for (;;) {
    Step step = Step::kUnsupported;
    if (splicing) step = SpliceOnce(path, pipe);
    if (step == Step::kUnsupported) {
      if (!buffer) buffer.reset(new uint8_t[kCopyBuffer]);
      if (splicing && DrainByCopy(pipe, path, buffer.get()) == Step::kEnd) return;
      splicing = false;
      step = CopyOnce(path, buffer.get());
    }
    if (step == Step::kEnd) return;
  }
}

void WidenBuffers(int fd) { ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer); }

}  // namespace

AttacherStatus Relay(Handle device, Socket socket) {
  // splice takes no MSG_NOSIGNAL: a box or driver that went away must end the relay with EPIPE,
  // not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Only the send buffers: the box socket's receive side tunes itself, and a Unix socket's
  // receive size is the sender's send buffer.
  WidenBuffers(device);
  std::atomic<bool> done{false};
  Endings endings;
  // The first direction to end shuts both ends, which ends the other one's waiting call; that one
  // reads an end of stream or, writing, EPIPE, unless the box's own error reaches it first.
  auto carry = [&done, &endings, device, socket](int from, int to) {
    Path path{from, to, from == socket, {}};
    Carry(path);
    if (done.exchange(true)) {
      endings.later = path.ending;
      return;
    }
    endings.first = path.ending;
    ::shutdown(device, SHUT_RDWR);
    ::shutdown(socket, SHUT_RDWR);
  };
  std::thread toBox(carry, device, socket);
  carry(socket, device);
  toBox.join();
  return StatusFor(endings, ETIMEDOUT, EPIPE);
}

}  // namespace attacher
