// POSIX: atomic file replacement with write, fsync and rename.
#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"

namespace platform {
namespace {
// Replaces a file by way of a sibling ".tmp" file, so that the final rename stays within one
// directory and swaps the contents in one step. CallError reads errno, so it has to run directly
// after the failed call.
Error CallError(const std::string& call, const std::string& path) { return Error::System(call, path, errno); }
}  // namespace

Error ReplaceFileContents(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return CallError("open", temp);
  Error error;
  size_t done = 0;
  while (!error && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = CallError("write", temp);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Flushing comes before the rename; otherwise a crash could leave path naming a file whose data
  // never reached the disk.
  if (!error && ::fsync(fd) != 0) error = CallError("fsync", temp);
  // The descriptor is closed even after a failure, but an earlier error is the one kept.
  if (::close(fd) != 0 && !error) error = CallError("close", temp);
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = CallError("rename", temp);
  if (error) ::unlink(temp.c_str());
  return error;
}

std::FILE* OpenPrivateFile(const std::string& path, OpenMode mode) {
  // "e" is glibc's O_CLOEXEC.
  return std::fopen(path.c_str(), mode == OpenMode::kAppend ? "abe" : "wbe");
}

}  // namespace platform
