// The one handle owner: what it closes, when, and how often; the error values' one wording.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/owner.h"

#ifdef _WIN32
#include "platform/win32/handles.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include "platform/linux/fd.h"
#endif

namespace {

// Handles are numbers; negative ones are none. Every close is recorded.
struct RecordingTraits {
  using Value = int;
  static int Invalid() { return -1; }
  static bool IsValid(int value) { return value >= 0; }
  static void Close(int value) { Closed().push_back(value); }
  static std::vector<int>& Closed() {
    static std::vector<int> closed;
    return closed;
  }
};
using Recorded = platform::Owner<RecordingTraits>;

struct OwnerCase {
  const char* name;
  void (*steps)();
  std::vector<int> closed;  // in this order, once each
};

const OwnerCase kOwnerCases[] = {
    {"a valid handle closes when its owner goes", [] { Recorded owner(3); }, {3}},
    {"none is never closed",
     [] {
       Recorded owner;
       Recorded invalid(-1);
     },
     {}},
    {"a released handle is the caller's",
     [] {
       Recorded owner(4);
       EXPECT_EQ(owner.Release(), 4);
       EXPECT_FALSE(owner.Valid());
     },
     {}},
    {"reset closes the old handle at once and keeps the new one",
     [] {
       Recorded owner(5);
       owner.Reset(6);
       EXPECT_EQ(RecordingTraits::Closed(), std::vector<int>{5});
       EXPECT_EQ(owner.Get(), 6);
     },
     {5, 6}},
    {"reset to none",
     [] {
       Recorded owner(7);
       owner.Reset();
       EXPECT_FALSE(owner.Valid());
     },
     {7}},
    {"a move takes the handle over",
     [] {
       Recorded from(8);
       Recorded to(std::move(from));
       EXPECT_FALSE(from.Valid());
       EXPECT_EQ(to.Get(), 8);
     },
     {8}},
    {"a move assignment closes the target's own handle first",
     [] {
       Recorded from(9);
       Recorded to(10);
       to = std::move(from);
       EXPECT_EQ(RecordingTraits::Closed(), std::vector<int>{10});
       EXPECT_EQ(to.Get(), 9);
     },
     {10, 9}},
};

TEST(Owner, ClosesEachHandleOnceAndOnlyWhileItOwnsIt) {
  for (const auto& c : kOwnerCases) {
    RecordingTraits::Closed().clear();
    c.steps();
    EXPECT_EQ(RecordingTraits::Closed(), c.closed) << c.name;
  }
}

// The platform's own kind: once the owner of a pipe's write end is gone, the read end sees the
// pipe broken (no other copy of the write end exists).
TEST(Owner, ClosesTheSystemHandle) {
#ifdef _WIN32
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  const platform::OwnedHandle read(readEnd);
  DWORD available = 0;
  {
    const platform::OwnedHandle write(writeEnd);
    EXPECT_TRUE(::PeekNamedPipe(read.Get(), nullptr, 0, nullptr, &available, nullptr));
  }
  EXPECT_FALSE(::PeekNamedPipe(read.Get(), nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
#else
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  const platform::OwnedFd read(ends[0]);
  char byte = 0;
  {
    const platform::OwnedFd write(ends[1]);
    EXPECT_EQ(::read(read.Get(), &byte, 1), -1);  // open and empty: would block
  }
  EXPECT_EQ(::read(read.Get(), &byte, 1), 0);  // end of file: the only write end is closed
#endif
}

TEST(Error, NamesTheCallWhatItWasMadeOnAndTheSystemsMessage) {
  struct Case {
    platform::Error error;
    bool failed;
    int code;
    std::string text;
  };
  // Error number 2 is a missing file both in errno and in the Win32 numbers.
  const Case cases[] = {
      {platform::Error(), false, 0, ""},
      {platform::Error::Reason("connect", "10.0.0.2:17979", "Connection refused"), true, 0,
       "connect 10.0.0.2:17979: Connection refused"},
      {platform::Error::Reason("dial unix", "/run/x.sock", "path too long"), true, 0, "dial unix /run/x.sock: path too long"},
      {platform::Error::Reason("socket", "", "no buffer space"), true, 0, "socket: no buffer space"},
      {platform::Error::System("open", "/no/such/file", 2), true, 2, "open /no/such/file: " + platform::SystemErrorText(2)},
      {platform::Error::System("read", "", 2), true, 2, "read: " + platform::SystemErrorText(2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(c.error), c.failed) << c.text;
    EXPECT_EQ(c.error.Code(), c.code) << c.text;
    EXPECT_EQ(c.error.Text(), c.text);
  }
  EXPECT_NE(platform::SystemErrorText(2), "");
}

}  // namespace
