// Unix stream sockets for vhci-emu.
#include "unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vhci_emu {

// Sets up both ends of a Unix stream connection and moves exact byte counts over it. A listening
// daemon goes through ListenUnix, which clears a stale file, binds, listens and notes the file's
// inode; RemoveSocketFile later compares that inode. A client calls ConnectUnix and then SendAll
// and ReceiveAll, whose time-outs rely on the limits set there. Failures travel as texts, empty
// meaning success, and ErrnoText must run before another call changes errno.
std::string ErrnoText() { return std::strerror(errno); }

namespace {

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  // Cleared first; a path that fills sun_path completely is refused too, because its terminating
  // zero must also fit.
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Asks by connecting. The probe closes on return, so a live daemon sees a connection that ends
// without sending anything.
bool SomeoneListens(const sockaddr_un& address) {
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.Valid()) return false;
  return ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// A stale socket file is what a daemon that was killed leaves behind.
std::string RemoveStaleSocket(const std::string& path, const sockaddr_un& address) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path is refused below as not a
  // socket.
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? "" : "stat " + path + ": " + ErrnoText();
  }
  if (!S_ISSOCK(st.st_mode)) return path + " exists and is not a socket";
  if (SomeoneListens(address)) return "another daemon listens on " + path;
  // ENOENT is fine here: the file went away by itself after the lstat.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return "unlink " + path + ": " + ErrnoText();
  return "";
}

}  // namespace

std::string ListenUnix(const std::string& path, Listener& listener) {
  sockaddr_un address;
  if (!MakeAddress(path, address)) return "socket path empty or too long: " + path;
  // Must come before bind, which fails while any file exists at the path.
  if (std::string error = RemoveStaleSocket(path, address); !error.empty()) return error;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return "socket: " + ErrnoText();
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return "bind " + path + ": " + ErrnoText();
  }
  struct stat st {};
  if (::listen(fd.Get(), 64) != 0 || ::stat(path.c_str(), &st) != 0) {
    // The text is built before unlink, which could overwrite errno.
    const std::string error = "listen " + path + ": " + ErrnoText();
    ::unlink(path.c_str());
    return error;
  }
  // The listener is filled only once everything has succeeded; on an earlier return fd closes
  // itself.
  listener.fd = std::move(fd);
  listener.path = path;
  listener.inode = st.st_ino;
  return "";
}

void RemoveSocketFile(const Listener& listener) {
  struct stat st {};
  if (::lstat(listener.path.c_str(), &st) == 0 && st.st_ino == listener.inode) ::unlink(listener.path.c_str());
}

std::string ConnectUnix(const std::string& path, int timeoutSeconds, Fd& fd) {
  sockaddr_un address;
  if (!MakeAddress(path, address)) return "socket path empty or too long: " + path;
  Fd socketFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socketFd.Valid()) return "socket: " + ErrnoText();
  // The limits apply to each send or recv call, not to a whole transfer, and 0 seconds means no
  // limit.
  const timeval limit{timeoutSeconds, 0};
  ::setsockopt(socketFd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socketFd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(socketFd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return "connect " + path + ": " + ErrnoText();
  }
  fd = std::move(socketFd);
  return "";
}

std::string SendAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would end the
    // process. A partial send just moves data forward.
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "send: timed out";
    if (sent < 0) return "send: " + ErrnoText();
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return "";
}

std::string ReceiveAll(int fd, uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, data, n, 0);
    // n is above 0 here, so 0 can only mean the end of the stream, even if part of the data has
    // already arrived.
    if (got == 0) return "recv: the daemon closed the connection";
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "recv: timed out";
    if (got < 0) return "recv: " + ErrnoText();
    data += got;
    n -= static_cast<size_t>(got);
  }
  return "";
}

}  // namespace vhci_emu
