// Windows: the account behind the other end of a loopback connection, as the system's TCP table
// and the owner's token tell it, and the token checks that say whether it may change; natively and
// under Wine, whose table leaves the owner out of many connections.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/peer_account.h"
#include "platform/sockets.h"
#include "platform/win32/handles.h"
#include "platform/win32/win_error.h"

namespace {

using platform::ErrorKind;
using platform::OwnedSocket;

// Far beyond what reading the system's tables takes; the cases never wait on it.
constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(30);

bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// "DOMAIN\name" of this process's user, from the name side of the account database (GetUserNameW,
// then LookupAccountNameW for its domain), which the code under test reaches from the SID side.
std::string OwnAccountName() {
  wchar_t user[257] = {};
  DWORD userChars = 257;
  EXPECT_TRUE(::GetUserNameW(user, &userChars)) << ::GetLastError();
  uint8_t sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  wchar_t domain[257] = {};
  DWORD domainChars = 257;
  SID_NAME_USE use;
  EXPECT_TRUE(::LookupAccountNameW(nullptr, user, sid, &sidSize, domain, &domainChars, &use)) << ::GetLastError();
  return platform::Narrow(std::wstring(domain) + L"\\" + user, CP_UTF8);
}

// An address with its port as text, IPv4 carried by IPv6 (::ffff:a.b.c.d) written as IPv4, so that
// one end reads the same whichever table lists it.
std::string EndText(const sockaddr_storage& end) {
  char text[INET6_ADDRSTRLEN] = {};
  if (end.ss_family == AF_INET) {
    const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(end);
    inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(ipv4.sin_port));
  }
  const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(end);
  inet_ntop(AF_INET6, &ipv6.sin6_addr, text, sizeof text);
  std::string address = text;
  if (address.rfind("::ffff:", 0) == 0) address.erase(0, 7);
  return address + ":" + std::to_string(ntohs(ipv6.sin6_port));
}

std::string RowEndText(int family, const void* address, DWORD port) {
  sockaddr_storage end{};
  end.ss_family = static_cast<ADDRESS_FAMILY>(family);
  if (family == AF_INET) {
    std::memcpy(&reinterpret_cast<sockaddr_in&>(end).sin_addr, address, 4);
    reinterpret_cast<sockaddr_in&>(end).sin_port = static_cast<u_short>(port);
  } else {
    std::memcpy(&reinterpret_cast<sockaddr_in6&>(end).sin6_addr, address, 16);
    reinterpret_cast<sockaddr_in6&>(end).sin6_port = static_cast<u_short>(port);
  }
  return EndText(end);
}

// A connection as the system lists it: one end, the other, and its owner's process.
struct ListedConnection {
  std::string local;
  std::string remote;
  DWORD state;
  DWORD ownerProcess;
};

std::vector<ListedConnection> ListConnections(ULONG family) {
  std::vector<uint8_t> table(1 << 20);
  DWORD size = static_cast<DWORD>(table.size());
  const DWORD result = ::GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
  EXPECT_EQ(result, static_cast<DWORD>(NO_ERROR)) << "GetExtendedTcpTable family " << family;
  std::vector<ListedConnection> listed;
  if (result != NO_ERROR) return listed;
  if (family == AF_INET) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const auto& row = rows->table[i];
      listed.push_back({RowEndText(AF_INET, &row.dwLocalAddr, row.dwLocalPort),
                        RowEndText(AF_INET, &row.dwRemoteAddr, row.dwRemotePort), row.dwState, row.dwOwningPid});
    }
  } else {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const auto& row = rows->table[i];
      listed.push_back({RowEndText(AF_INET6, row.ucLocalAddr, row.dwLocalPort),
                        RowEndText(AF_INET6, row.ucRemoteAddr, row.dwRemotePort), row.dwState, row.dwOwningPid});
    }
  }
  return listed;
}

// The system's row of socket (its own view of its two ends), from either table.
std::optional<ListedConnection> RowOf(platform::SocketHandle socket) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  int localLength = sizeof local;
  int remoteLength = sizeof remote;
  EXPECT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength), 0);
  EXPECT_EQ(::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remoteLength), 0);
  for (ULONG family : {AF_INET, AF_INET6}) {
    for (const ListedConnection& row : ListConnections(family)) {
      if (row.local == EndText(local) && row.remote == EndText(remote)) return row;
    }
  }
  return std::nullopt;
}

// Both ends of a loopback connection in this process, and the listener they went through.
struct Ends {
  OwnedSocket listener;
  OwnedSocket client;
  OwnedSocket accepted;
};

sockaddr_storage NumericAddress(int family, const char* text, int& length) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  sockaddr_storage address{};
  EXPECT_EQ(::getaddrinfo(text, "0", &hints, &found), 0) << text;
  if (!found) return address;
  std::memcpy(&address, found->ai_addr, found->ai_addrlen);
  length = static_cast<int>(found->ai_addrlen);
  ::freeaddrinfo(found);
  return address;
}

void SetPort(sockaddr_storage& address, u_short portInNetworkOrder) {
  if (address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(address).sin_port = portInNetworkOrder;
  } else {
    reinterpret_cast<sockaddr_in6&>(address).sin6_port = portInNetworkOrder;
  }
}

struct ConnectionShape {
  int listenFamily;
  const char* listenAt;
  bool dualStack;  // an IPv6 listener that takes IPv4 as well
  int dialFamily;
  const char* dialTo;
};

void OpenLoopbackConnection(const ConnectionShape& shape, Ends& ends) {
  ends.listener.Reset(::socket(shape.listenFamily, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_TRUE(ends.listener.Valid()) << ::WSAGetLastError();
  if (shape.listenFamily == AF_INET6) {
    DWORD v6Only = shape.dualStack ? 0 : 1;
    ASSERT_EQ(::setsockopt(ends.listener.Get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6Only), sizeof v6Only),
              0);
  }
  int length = 0;
  sockaddr_storage listenAt = NumericAddress(shape.listenFamily, shape.listenAt, length);
  ASSERT_EQ(::bind(ends.listener.Get(), reinterpret_cast<sockaddr*>(&listenAt), length), 0) << ::WSAGetLastError();
  ASSERT_EQ(::listen(ends.listener.Get(), 4), 0) << ::WSAGetLastError();
  sockaddr_storage bound{};
  int boundLength = sizeof bound;
  ASSERT_EQ(::getsockname(ends.listener.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLength), 0);
  const u_short port = bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                                  : reinterpret_cast<sockaddr_in6&>(bound).sin6_port;

  sockaddr_storage dialTo = NumericAddress(shape.dialFamily, shape.dialTo, length);
  SetPort(dialTo, port);
  ends.client.Reset(::socket(shape.dialFamily, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_TRUE(ends.client.Valid()) << ::WSAGetLastError();
  ASSERT_EQ(::connect(ends.client.Get(), reinterpret_cast<sockaddr*>(&dialTo), length), 0) << ::WSAGetLastError();
  ends.accepted.Reset(::accept(ends.listener.Get(), nullptr, nullptr));
  ASSERT_TRUE(ends.accepted.Valid()) << ::WSAGetLastError();
}

class PeerAccountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(platform::StartSocketLibrary()); }
};

const ConnectionShape kIpv4 = {AF_INET, "127.0.0.1", false, AF_INET, "127.0.0.1"};

struct LiveCase {
  const char* name;
  ConnectionShape shape;
  bool askOnAcceptedEnd;  // else on the connecting end, whose peer is the accepted socket
};

const LiveCase kLiveCases[] = {
    {"IPv4, asked on the accepted end", kIpv4, true},
    {"IPv4, asked on the connecting end", kIpv4, false},
    {"IPv4 on another loopback address", {AF_INET, "127.0.0.2", false, AF_INET, "127.0.0.2"}, true},
    {"IPv6 ::1", {AF_INET6, "::1", false, AF_INET6, "::1"}, true},
    {"IPv4 into a dual-stack listener: the peer reads ::ffff:127.0.0.1", {AF_INET6, "::", true, AF_INET, "127.0.0.1"}, true},
    {"the IPv4 client of a dual-stack listener: its peer is an IPv6 socket", {AF_INET6, "::", true, AF_INET, "127.0.0.1"}, false},
};

// The answer follows the system's own row for the peer's socket: with its owner listed, the
// account is this process's own. Windows lists every program's connection with its process. Wine 8
// finds a process only for a socket whose Unix descriptor the program holds itself, beside
// wineserver: an IPv4 socket it made and then used (sent on, asked its address); an accepted
// socket or an IPv6 one it lists with no owner, and the peer is then no program's.
TEST_F(PeerAccountTest, TheOwnerOfALiveLoopbackPeerIsFoundAsTheSystemListsIt) {
  const std::string ownName = OwnAccountName();
  int found = 0;
  for (const LiveCase& c : kLiveCases) {
    SCOPED_TRACE(c.name);
    Ends ends;
    ASSERT_NO_FATAL_FAILURE(OpenLoopbackConnection(c.shape, ends));
    const platform::SocketHandle asked = c.askOnAcceptedEnd ? ends.accepted.Get() : ends.client.Get();
    const platform::SocketHandle peer = c.askOnAcceptedEnd ? ends.client.Get() : ends.accepted.Get();
    // The peer speaks first, as an HTTP client does.
    ASSERT_EQ(::send(peer, "?", 1, 0), 1) << ::WSAGetLastError();
    char received = 0;
    ASSERT_EQ(::recv(asked, &received, 1, 0), 1) << ::WSAGetLastError();

    const std::optional<ListedConnection> row = RowOf(peer);
    ASSERT_TRUE(row.has_value()) << "the system lists no row for the peer's socket";
    EXPECT_EQ(row->state, static_cast<DWORD>(MIB_TCP_STATE_ESTAB));

    platform::Result<platform::PeerAccount> account = platform::FindPeerAccount(asked, kLimit);
    if (row->ownerProcess == 0) {
      EXPECT_TRUE(RunningUnderWine()) << "Windows lists a program's connection with its process";
      ASSERT_FALSE(account);
      EXPECT_EQ(account.Failure().Kind(), ErrorKind::kLookup) << account.Failure().Text();
      continue;
    }
    EXPECT_EQ(row->ownerProcess, ::GetCurrentProcessId());
    ASSERT_TRUE(account) << account.Failure().Text();
    EXPECT_EQ(account->name, ownName);
    EXPECT_EQ(platform::AccountName(*account), ownName);
    EXPECT_FALSE(account->uid.has_value());
    ASSERT_NE(account->token, nullptr);
    platform::Result<bool> mayChange = platform::MayChange(*account, "");
    ASSERT_TRUE(mayChange) << mayChange.Failure().Text();
    EXPECT_TRUE(*mayChange);
    ++found;
  }
  // Wine too lists the owner of an IPv4 socket that the program made and used.
  EXPECT_GT(found, 0) << "no case reached an owner";
}

struct UnknownCase {
  const char* name;
  // Makes the socket to ask about from a fresh IPv4 connection; returns it.
  platform::SocketHandle (*prepare)(Ends& ends, OwnedSocket& extra);
  std::chrono::milliseconds limit;
  ErrorKind expected;
};

const UnknownCase kUnknownCases[] = {
    {"the peer has closed its end",
     [](Ends& ends, OwnedSocket&) {
       ends.client.Reset();
       // Its end has sent its FIN once this end reads the end of the stream.
       char byte;
       EXPECT_EQ(::recv(ends.accepted.Get(), &byte, 1, 0), 0);
       return ends.accepted.Get();
     },
     kLimit, ErrorKind::kLookup},
    {"a socket bound but never connected",
     [](Ends&, OwnedSocket& extra) {
       extra.Reset(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
       int length = 0;
       sockaddr_storage address = NumericAddress(AF_INET, "127.0.0.1", length);
       EXPECT_EQ(::bind(extra.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);
       return extra.Get();
     },
     kLimit, ErrorKind::kSystem},
    {"a socket never bound",
     [](Ends&, OwnedSocket& extra) {
       extra.Reset(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
       return extra.Get();
     },
     kLimit, ErrorKind::kSystem},
    {"no time at all to ask the system", [](Ends& ends, OwnedSocket&) { return ends.accepted.Get(); },
     std::chrono::milliseconds(0), ErrorKind::kTimeout},
};

TEST_F(PeerAccountTest, APeerThatCannotBeFoundLeavesTheCallerUnknown) {
  for (const UnknownCase& c : kUnknownCases) {
    SCOPED_TRACE(c.name);
    Ends ends;
    ASSERT_NO_FATAL_FAILURE(OpenLoopbackConnection(kIpv4, ends));
    OwnedSocket extra;
    const platform::SocketHandle asked = c.prepare(ends, extra);
    platform::Result<platform::PeerAccount> account = platform::FindPeerAccount(asked, c.limit);
    ASSERT_FALSE(account) << account->name;
    EXPECT_EQ(account.Failure().Kind(), c.expected) << account.Failure().Text();
    EXPECT_FALSE(account.Failure().Text().empty());
  }
}

// Tokens the test makes of its own process, as FindPeerAccount would keep a peer's.
std::shared_ptr<void> Owned(HANDLE handle) {
  return std::shared_ptr<void>(handle, [](void* owned) { ::CloseHandle(owned); });
}

platform::OwnedHandle OwnPrimaryToken() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token)) << ::GetLastError();
  return platform::OwnedHandle(token);
}

std::shared_ptr<void> Identification(HANDLE primary) {
  HANDLE token = nullptr;
  EXPECT_TRUE(::DuplicateToken(primary, SecurityIdentification, &token)) << ::GetLastError();
  return Owned(token);
}

std::shared_ptr<void> OwnToken() { return Identification(OwnPrimaryToken().Get()); }

// This process's token with the given SIDs for deny only, as CreateRestrictedToken makes it.
std::shared_ptr<void> OwnTokenDenying(bool user) {
  platform::OwnedHandle primary = OwnPrimaryToken();
  uint8_t administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  EXPECT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
  uint8_t tokenUser[1024];
  EXPECT_TRUE(::GetTokenInformation(primary.Get(), TokenUser, tokenUser, sizeof tokenUser, &size)) << ::GetLastError();
  SID_AND_ATTRIBUTES denyOnly[2] = {{administrators, 0}, {reinterpret_cast<TOKEN_USER*>(tokenUser)->User.Sid, 0}};
  HANDLE restricted = nullptr;
  EXPECT_TRUE(::CreateRestrictedToken(primary.Get(), 0, user ? 2 : 1, denyOnly, 0, nullptr, 0, nullptr, &restricted))
      << ::GetLastError();
  platform::OwnedHandle owner(restricted);
  return Identification(owner.Get());
}

// As an administrator's unelevated programs run.
std::shared_ptr<void> OwnTokenWithoutAdministrators() { return OwnTokenDenying(false); }
// Neither this process's user nor an administrator: only the group can admit it.
std::shared_ptr<void> NobodysToken() { return OwnTokenDenying(true); }

bool UserIsDenyOnly(HANDLE token) {
  uint8_t tokenUser[1024];
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, tokenUser, sizeof tokenUser, &size)) << ::GetLastError();
  return (reinterpret_cast<TOKEN_USER*>(tokenUser)->User.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0;
}

// CheckTokenMembership takes impersonation tokens only.
std::shared_ptr<void> OwnPrimaryTokenShared() { return Owned(OwnPrimaryToken().Release()); }

std::shared_ptr<void> NotAToken() { return Owned(::CreateEventW(nullptr, FALSE, FALSE, nullptr)); }

std::shared_ptr<void> NoToken() { return nullptr; }

constexpr const char* kNoSuchGroup = "bramble-no-such-group-7f3a";

struct MayChangeCase {
  const char* name;
  std::shared_ptr<void> (*token)();
  const char* group;
  std::optional<bool> expected;  // none: the check fails
};

const MayChangeCase kMayChangeCases[] = {
    {"no token: an unknown caller, no group", NoToken, "", false},
    {"no token, with a group everyone is in", NoToken, "Users", false},
    {"this process's user, no group", OwnToken, "", true},
    {"this process's user, a group it is in", OwnToken, "Users", true},
    {"this process's user, a group the system does not know", OwnToken, kNoSuchGroup, true},
    {"this process's user without Administrators, no group", OwnTokenWithoutAdministrators, "", true},
    {"this process's user without Administrators, a group it is not in", OwnTokenWithoutAdministrators, "Guests", true},
    {"nobody's, a group it is in", NobodysToken, "Users", true},
    {"nobody's, the group of everyone", NobodysToken, "Everyone", true},
    {"nobody's, a group it is not in", NobodysToken, "Guests", false},
    {"nobody's, a group the system does not know", NobodysToken, kNoSuchGroup, false},
    {"nobody's, no group", NobodysToken, "", false},
    {"a primary token", OwnPrimaryTokenShared, "", std::nullopt},
    {"a handle that is no token", NotAToken, "", std::nullopt},
};

TEST_F(PeerAccountTest, MayChangeAdmitsAdministratorsThisProcessUserAndTheGroup) {
  for (const MayChangeCase& c : kMayChangeCases) {
    SCOPED_TRACE(c.name);
    platform::PeerAccount account;
    account.name = "TEST\\caller";
    account.token = c.token();
    platform::Result<bool> mayChange = platform::MayChange(account, c.group);
    if (!c.expected) {
      ASSERT_FALSE(mayChange) << *mayChange;
      EXPECT_EQ(mayChange.Failure().Kind(), ErrorKind::kSystem);
      EXPECT_EQ(mayChange.Failure().Call(), "CheckTokenMembership") << mayChange.Failure().Text();
      continue;
    }
    ASSERT_TRUE(mayChange) << mayChange.Failure().Text();
    // Wine's CreateRestrictedToken keeps the user usable (no deny-only mark on TokenUser): that token
    // is still this process's user there.
    if (c.token == NobodysToken && !UserIsDenyOnly(account.token.get())) {
      EXPECT_TRUE(RunningUnderWine()) << "Windows marks a user given up as deny only";
      EXPECT_TRUE(*mayChange);
      continue;
    }
    EXPECT_EQ(*mayChange, *c.expected);
  }
}

// The name came with the owner; nothing is looked up again.
TEST_F(PeerAccountTest, TheAccountsNameIsTheOneFoundWithIt) {
  for (const char* name : {"VM\\root", "CONTOSO\\\xe5\xbc\xa0\xe4\xb8\x89", ""}) {
    platform::PeerAccount account;
    account.name = name;
    EXPECT_EQ(platform::AccountName(account), name);
  }
}

TEST_F(PeerAccountTest, CallersAreToldApartOnlyWhenAGroupIsNamed) {
  EXPECT_STREQ(platform::AdministratorsName(), "administrators");
  EXPECT_STREQ(platform::DefaultChangeGroup(), "");
  EXPECT_FALSE(platform::TellsCallersApart(""));
  EXPECT_TRUE(platform::TellsCallersApart("bramble"));
}

}  // namespace
#endif  // _WIN32
