// POSIX: fork and exec ./attacher; the two descriptors are the only ones the child keeps.
#include "platform/attacher_launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "native/diagnostics.h"

namespace platform {
namespace {

constexpr const char* kAttacher = "./attacher";

using native::Format;
using native::LogError;
using native::LogInfo;

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecAttacher(int input, int keepA, int keepB, int reportError) {
  if (::dup2(input, 0) < 0) ::_exit(127);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  // Everything else is closed on exec: descriptors opened without O_CLOEXEC elsewhere included.
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
  ::fcntl(keepA, F_SETFD, 0);
  ::fcntl(keepB, F_SETFD, 0);
  ::fcntl(reportError, F_SETFD, FD_CLOEXEC);
  char* const argv[] = {const_cast<char*>("attacher"), nullptr};
  ::execv(kAttacher, argv);
  const int error = errno;
  (void)!::write(reportError, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

bool WriteHandleValue(intptr_t pipe, uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return ::write(static_cast<int>(pipe), bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
}

bool AttacherPresent() {
  struct stat info {};
  return ::stat(kAttacher, &info) == 0 && S_ISREG(info.st_mode) && ::access(kAttacher, X_OK) == 0;
}

LaunchOutcome LaunchAttacher(intptr_t driverHandle, SocketHandle socket) {
  int input[2];
  int errorReport[2];
  if (::pipe2(input, O_CLOEXEC) != 0) {
    LogInfo(Format("failed to create stdin pipe: 0x%lx\n", static_cast<unsigned long>(errno)));
    return LaunchOutcome::Failed;
  }
  if (::pipe2(errorReport, O_CLOEXEC) != 0) {
    LogInfo(Format("failed to create stdin pipe: 0x%lx\n", static_cast<unsigned long>(errno)));
    ::close(input[0]);
    ::close(input[1]);
    return LaunchOutcome::Failed;
  }
  // Fork twice so that the attacher is adopted by init: the service never waits for it, and an
  // exited attacher must not linger as a zombie of the service.
  const pid_t child = ::fork();
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) ExecAttacher(input[0], static_cast<int>(driverHandle), socket, errorReport[1]);
    ::_exit(grandchild > 0 ? 0 : 1);
  }
  ::close(errorReport[1]);
  int intermediate = 0;
  if (child > 0) ::waitpid(child, &intermediate, 0);
  int execError = 0;
  const bool execFailed = child > 0 && ::read(errorReport[0], &execError, sizeof execError) == sizeof execError;
  ::close(errorReport[0]);
  ::close(input[0]);
  const bool forkFailed = child < 0 || !WIFEXITED(intermediate) || WEXITSTATUS(intermediate) != 0;
  if (forkFailed || execFailed) {
    const unsigned long code = forkFailed ? static_cast<unsigned long>(EAGAIN)
                                          : (execError == ENOENT ? 2ul : static_cast<unsigned long>(execError));
    LogInfo(Format("failed to create process: 0x%lx\n", code));
    ::close(input[1]);
    return code == 2 ? LaunchOutcome::NotFound : LaunchOutcome::Failed;
  }
  // The child inherited the descriptors under the same numbers.
  bool written = WriteHandleValue(input[1], static_cast<uint64_t>(driverHandle));
  if (written) written = WriteHandleValue(input[1], static_cast<uint64_t>(socket));
  ::close(input[1]);
  if (!written) {
    LogInfo("failed to write handle value\n");
    return LaunchOutcome::Failed;
  }
  return LaunchOutcome::Started;
}

}  // namespace platform
