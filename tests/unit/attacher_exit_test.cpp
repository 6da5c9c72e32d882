// Starting the attacher: whoever launched it hears how it ended.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "platform/attacher_launch.h"
#include "platform/linux/fd.h"
#include "test_support.h"

namespace {

using testing_support::ScratchDir;

// A connected pair of Unix stream sockets, each end in an owner.
struct SocketPair {
  platform::OwnedFd near;
  platform::OwnedFd far;
  SocketPair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0) {
      near.Reset(ends[0]);
      far.Reset(ends[1]);
    }
  }
};

// Runs in a scratch folder, since the attacher is always started from the current one.
class AttacherExitTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::current_path(dir_.Path()); }
  void TearDown() override { std::filesystem::current_path(previous_); }

  ScratchDir dir_;
  std::filesystem::path previous_ = std::filesystem::current_path();
};

TEST_F(AttacherExitTest, TheExitStatusReachesTheLauncher) {
  // A stand-in attacher: it takes the 16 bytes of handle values, then ends as the case says.
  struct Case {
    const char* ending;
    int status;
  };
  const Case cases[] = {
      {"exit 0", 0},       // the driver side ended it
      {"exit 10", 10},     // the box closed
      {"exit 12", 12},     // the box connection timed out
      {"kill -9 $$", -1},  // it did not end by itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    testing_support::WriteFile("attacher", std::string("#!/bin/sh\nhead -c 16 >/dev/null\n") + c.ending + "\n");
    ASSERT_EQ(::chmod("attacher", 0755), 0);
    SocketPair device;
    SocketPair box;
    auto ended = std::make_shared<std::promise<int>>();
    const platform::Error error =
        platform::LaunchAttacher(device.near.Get(), box.near.Get(), [ended](int status) { ended->set_value(status); });
    ASSERT_FALSE(error) << error.Text();
    auto status = ended->get_future();
    ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(status.get(), c.status);
  }
}

}  // namespace
#endif
