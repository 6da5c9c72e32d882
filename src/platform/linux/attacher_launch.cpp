// POSIX: posix_spawn of ./attacher; the two descriptors are the only ones the child keeps.
#include "platform/attacher_launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/linux/fd.h"
#include "platform/thread_name.h"

namespace platform {
namespace {

constexpr const char* kAttacher = "./attacher";
// Where the two handed-over descriptors sit in the attacher; everything above is closed.
constexpr int kChildDevice = 3;
constexpr int kChildSocket = 4;

// posix_spawn (vfork and exec) keeps the launch cheap: a fork of the whole service would copy its
// page tables on every attach.
int Spawn(int input, int device, int socket, pid_t& child) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, device, kChildDevice);
  posix_spawn_file_actions_adddup2(&actions, socket, kChildSocket);
  // Only the two descriptors meant for the attacher reach it, whatever else is open.
  posix_spawn_file_actions_addclosefrom_np(&actions, kChildSocket + 1);
  char* const argv[] = {const_cast<char*>("attacher"), nullptr};
  const int error = posix_spawn(&child, kAttacher, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

// The service never waits for the attacher, but an exited child must not stay a zombie; whoever
// asked hears how it ended.
void ReapWhenDone(pid_t child, AttacherExit onExit) {
  // Detached: it lives as long as the attacher, and the attachers are bounded by the driver's ports.
  std::thread([child, onExit = std::move(onExit)] {
    NameThisThread("attacher wait");
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!onExit) return;
    try {
      onExit(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    } catch (...) {
    }
  }).detach();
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

Error LaunchAttacher(intptr_t driverHandle, SocketHandle socket, AttacherExit onExit) {
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) {
    return Error::System("create stdin pipe", "", errno);
  }
  OwnedFd readEnd(input[0]);
  const OwnedFd writeEnd(input[1]);
  pid_t child = 0;
  const int spawnError = Spawn(readEnd.Get(), static_cast<int>(driverHandle), socket, child);
  readEnd.Reset();  // the child has its own copy now
  if (spawnError != 0) {
    // ENOENT is 2, the Windows number for a file not found, which the log shows.
    const Error error = Error::System("create process", kAttacher, spawnError);
    return spawnError == ENOENT ? error.As(ErrorKind::kNotFound) : error;
  }
  ReapWhenDone(child, std::move(onExit));
  if (!WriteHandleValue(writeEnd.Get(), kChildDevice) || !WriteHandleValue(writeEnd.Get(), kChildSocket)) {
    return Error::Reason("write handle value", "", "short write");
  }
  return {};
}

}  // namespace platform
