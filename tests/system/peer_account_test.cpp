// Linux: the owner of a loopback peer, from the kernel's socket diagnostics, against real sockets
// made under two uids, and group membership from the real user database.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "platform/linux/fd.h"
#include "platform/peer_account.h"

namespace {

using platform::OwnedFd;

constexpr uint32_t kNobody = 65534;
constexpr auto kLimit = std::chrono::milliseconds(500);

// The kernel gives a new socket's file the thread's file-system uid, which only this thread's
// setfsuid changes: a socket of another uid without another process.
OwnedFd SocketOwnedBy(uint32_t uid, int family) {
  const int before = setfsuid(uid);
  OwnedFd made(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  setfsuid(before);
  return made;
}

struct Loopback {
  OwnedFd listener;
  sockaddr_storage address{};
  socklen_t length = 0;
};

Loopback Listen(int family) {
  Loopback loop;
  loop.listener = OwnedFd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&loop.address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    loop.length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&loop.address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    loop.length = sizeof *v6;
  }
  auto* where = reinterpret_cast<sockaddr*>(&loop.address);
  EXPECT_EQ(bind(loop.listener.Get(), where, loop.length), 0);
  EXPECT_EQ(listen(loop.listener.Get(), 8), 0);
  EXPECT_EQ(getsockname(loop.listener.Get(), where, &loop.length), 0);
  return loop;
}

struct Case {
  const char* name;
  int family;
  uint32_t clientUid;
  // What the client does with its end before the server asks.
  std::function<void(OwnedFd&)> before;
  bool found;
};

TEST(PeerAccount, TheKernelNamesTheOwnerOfALiveLoopbackPeerAndNoOther) {
  const auto nothing = [](OwnedFd&) {};
  const auto shutWrite = [](OwnedFd& fd) { shutdown(fd.Get(), SHUT_WR); };
  // A closed socket finishing its close is still in the kernel's table, with uid 0 and no file:
  // it must not pass for root's.
  const auto closed = [](OwnedFd& fd) { fd.Reset(); };
  const Case cases[] = {
      {"root's socket", AF_INET, 0, nothing, true},
      {"another uid's socket", AF_INET, kNobody, nothing, true},
      {"another uid's socket over IPv6", AF_INET6, kNobody, nothing, true},
      {"a socket that stopped sending", AF_INET, kNobody, shutWrite, true},
      {"a socket its program closed", AF_INET, kNobody, closed, false},
      {"root's socket its program closed", AF_INET, 0, closed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback loop = Listen(c.family);
    OwnedFd client = SocketOwnedBy(c.clientUid, c.family);
    ASSERT_TRUE(client.Valid());
    ASSERT_EQ(connect(client.Get(), reinterpret_cast<sockaddr*>(&loop.address), loop.length), 0);
    OwnedFd accepted(accept4(loop.listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.Valid());
    c.before(client);
    const auto account = platform::FindPeerAccount(accepted.Get(), kLimit);
    ASSERT_EQ(static_cast<bool>(account), c.found) << account.Failure().Text();
    if (c.found) {
      EXPECT_EQ(account->uid, c.clientUid);
    } else {
      EXPECT_TRUE(account.Failure().Is(platform::ErrorKind::kLookup)) << account.Failure().Text();
    }
  }
}

TEST(PeerAccount, ASocketThatIsNotTcpHasNoPeerToName) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  OwnedFd one(pair[0]), other(pair[1]);
  const auto account = platform::FindPeerAccount(one.Get(), kLimit);
  ASSERT_FALSE(account);
  EXPECT_TRUE(account.Failure().Is(platform::ErrorKind::kUnsupported)) << account.Failure().Text();
}

// nobody's primary group is nogroup in Debian's base files; root is in neither's member list.
TEST(PeerAccount, MayChangeFollowsTheUserDatabase) {
  ASSERT_NE(getpwuid(kNobody), nullptr) << "the base system's user nobody";
  const struct group* nogroup = getgrgid(kNobody);
  ASSERT_NE(nogroup, nullptr) << "the base system's group nogroup";
  const std::string primary = nogroup->gr_name;
  struct Row {
    const char* name;
    uint32_t uid;
    std::string group;
    bool allowed;
  };
  const Row rows[] = {
      {"root, whatever the group", 0, "no-such-group-here", true},
      {"the service's own uid", static_cast<uint32_t>(geteuid()), "", true},
      {"a user in the group as its primary one", kNobody, primary, true},
      {"a user outside the group", kNobody, "root", false},
      {"a group the system does not know", kNobody, "no-such-group-here", false},
      {"no group at all", kNobody, "", false},
      {"a uid without an account", 4000000000u, primary, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::PeerAccount account;
    account.uid = row.uid;
    const auto may = platform::MayChange(account, row.group);
    ASSERT_TRUE(may) << may.Failure().Text();
    EXPECT_EQ(*may, row.allowed);
  }
  EXPECT_FALSE(*platform::MayChange(platform::PeerAccount{}, primary)) << "an account without a uid";
}

TEST(PeerAccount, NamesComeFromTheUserDatabaseOrAreTheNumber) {
  platform::PeerAccount account;
  account.uid = 0;
  EXPECT_EQ(platform::AccountName(account), "root");
  account.uid = 4000000000u;
  EXPECT_EQ(platform::AccountName(account), "4000000000");
}

}  // namespace
#endif
