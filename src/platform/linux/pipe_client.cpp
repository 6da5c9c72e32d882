// POSIX: the front-end's pipe is a Unix domain stream socket that the front-end listens on.
#include "platform/pipe_client.h"
#include "platform/settings.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/error.h"
#include "platform/linux/fd.h"

namespace platform {
namespace {

class SocketPipe : public PipeStream {
 public:
  explicit SocketPipe(OwnedFd fd) : fd_(std::move(fd)) {}

  Error ReadFull(uint8_t* data, size_t length) override {
    size_t done = 0;
    while (done < length) {
      const ssize_t n = ::recv(fd_.Get(), data + done, length - done, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::System("read", "", errno);
      if (n == 0)
        return done == 0 ? Error::Bare(ErrorKind::kPeerClosed, "EOF") : Error::Bare(ErrorKind::kTruncated, "unexpected EOF");
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Error Write(const std::string& bytes) override {
    // A stream socket may take a large frame in pieces; the lock keeps other frames out between them.
    std::lock_guard<std::mutex> lock(writeMutex_);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::System("write", "", errno);
      done += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  const OwnedFd fd_;
  std::mutex writeMutex_;
};

}  // namespace

std::string PipePath(const std::string& name) {
  const std::string& runtime = PlatformConfiguration().runtimeFolder;
  return (runtime.empty() ? std::string("/tmp") : runtime) + "/" + name;
}

Result<std::shared_ptr<PipeStream>> DialPipe(const std::string& name, std::chrono::milliseconds) {
  // A listening socket has no busy state like a pipe instance: a connection either is accepted
  // into the backlog or refused at once, so there is nothing to wait for.
  const std::string path = PipePath(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Error::Reason("dial unix", path, "path too long", ErrorKind::kUnsupported);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Error::System("socket", "", errno);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Error::System("connect", "", errno).Within("dial unix", path);
  }
  return std::shared_ptr<PipeStream>(std::make_shared<SocketPipe>(std::move(fd)));
}

}  // namespace platform
