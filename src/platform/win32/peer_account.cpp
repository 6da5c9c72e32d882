// Windows: who owns the other end of a loopback TCP connection, from the system's table of
// connections and their owner processes, and whether that process's token may change things.
#include "platform/peer_account.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/win32/handles.h"
#include "platform/win32/win_error.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Whichever way the table grows between our calls, the buffer grows only this often and this far:
// 8 MiB holds some 150,000 IPv6 connections, far beyond what one machine keeps open.
constexpr int kTableAttempts = 4;
constexpr DWORD kMaxTableBytes = 8u << 20;
// A TOKEN_USER is a pointer and a SID of at most SECURITY_MAX_SID_SIZE (68) bytes.
constexpr DWORD kMaxTokenUserBytes = 1024;
// Account and domain names: 256 characters at most (UNLEN, DNLEN is less), with room to spare.
constexpr DWORD kMaxNameChars = 512;

// One end of a connection as the table has it: an IPv4 address (also when the socket is an IPv6
// one that carries IPv4, ::ffff:a.b.c.d) or an IPv6 one, and the port in network byte order.
struct Endpoint {
  int family = 0;
  uint8_t address[16] = {};
  uint16_t portInNetworkOrder = 0;
};

bool IsMappedIpv4(const in6_addr& address) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

bool ReadEndpoint(const sockaddr_storage& storage, Endpoint& out) {
  if (storage.ss_family == AF_INET) {
    const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(storage);
    out.family = AF_INET;
    std::memcpy(out.address, &ipv4.sin_addr, 4);
    out.portInNetworkOrder = ipv4.sin_port;
    return true;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(storage);
    const bool mapped = IsMappedIpv4(ipv6.sin6_addr);
    out.family = mapped ? AF_INET : AF_INET6;
    std::memcpy(out.address, ipv6.sin6_addr.s6_addr + (mapped ? 12 : 0), mapped ? 4 : 16);
    out.portInNetworkOrder = ipv6.sin6_port;
    return true;
  }
  return false;
}

bool IsLoopback(const Endpoint& endpoint) {
  static const uint8_t kIpv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (endpoint.family == AF_INET) return endpoint.address[0] == 127;
  return std::memcmp(endpoint.address, kIpv6Loopback, 16) == 0;
}

std::string EndpointText(const Endpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = "?";
  inet_ntop(endpoint.family, endpoint.address, text, sizeof text);
  const std::string port = std::to_string(ntohs(endpoint.portInNetworkOrder));
  return endpoint.family == AF_INET6 ? "[" + std::string(text) + "]:" + port : text + (":" + port);
}

// Both ends of the connection: ours (getsockname) and the peer's (getpeername).
struct Connection {
  Endpoint ours;
  Endpoint peer;
};

Result<Connection> ReadConnection(SocketHandle connected) {
  sockaddr_storage ours{};
  sockaddr_storage peer{};
  int oursLength = sizeof ours;
  int peerLength = sizeof peer;
  if (::getsockname(connected, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0) {
    return Error::System("getsockname", "", ::WSAGetLastError());
  }
  if (::getpeername(connected, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return Error::System("getpeername", "", ::WSAGetLastError());
  }
  Connection connection;
  if (!ReadEndpoint(ours, connection.ours) || !ReadEndpoint(peer, connection.peer)) {
    return Error::Reason("getpeername", "", "not an IP connection", ErrorKind::kUnsupported);
  }
  if (!IsLoopback(connection.peer)) {
    return Error::Reason("find peer account", EndpointText(connection.peer), "not a loopback address", ErrorKind::kUnsupported);
  }
  return connection;
}

// The system's TCP connections of one family with their owner processes, as the raw table.
Result<std::vector<uint8_t>> ReadTcpTable(ULONG family, Clock::time_point deadline) {
  std::vector<uint8_t> table;
  DWORD size = 64 * 1024;
  for (int attempt = 0; attempt < kTableAttempts; ++attempt) {
    // The calls cannot be interrupted: the limit is held between them.
    if (Clock::now() >= deadline) return Error::Reason("GetExtendedTcpTable", "", "no answer in time", ErrorKind::kTimeout);
    if (size > kMaxTableBytes) break;
    table.resize(size);
    const DWORD result = ::GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (result == NO_ERROR) return table;
    if (result != ERROR_INSUFFICIENT_BUFFER) return Error::System("GetExtendedTcpTable", "", static_cast<int>(result));
    // The table may grow again before the next call.
    size += size / 4;
  }
  return Error::Reason("GetExtendedTcpTable", "", "table larger than " + std::to_string(kMaxTableBytes) + " bytes");
}

// The owner of the peer's socket: the row whose local end is the peer's and whose remote end is
// ours. A program's row is ESTABLISHED with its process; a closed socket's row lingers without one
// (TIME_WAIT) or half-closed (FIN_WAIT), and counts as no program's.
template <typename Table, typename SameEnds>
DWORD FindOwnerIn(const std::vector<uint8_t>& raw, SameEnds sameEnds) {
  if (raw.size() < offsetof(Table, table)) return 0;
  const auto* table = reinterpret_cast<const Table*>(raw.data());
  const size_t fits = (raw.size() - offsetof(Table, table)) / sizeof(table->table[0]);
  const size_t rows = table->dwNumEntries < fits ? table->dwNumEntries : fits;
  for (size_t i = 0; i < rows; ++i) {
    const auto& row = table->table[i];
    if (row.dwState == MIB_TCP_STATE_ESTAB && row.dwOwningPid != 0 && sameEnds(row)) return row.dwOwningPid;
  }
  return 0;
}

bool SamePort(DWORD tablePort, uint16_t portInNetworkOrder) { return static_cast<uint16_t>(tablePort) == portInNetworkOrder; }

Result<DWORD> FindOwnerIpv4(const Connection& connection, Clock::time_point deadline) {
  Result<std::vector<uint8_t>> raw = ReadTcpTable(AF_INET, deadline);
  if (!raw) return raw.Failure();
  return FindOwnerIn<MIB_TCPTABLE_OWNER_PID>(*raw, [&](const MIB_TCPROW_OWNER_PID& row) {
    return std::memcmp(&row.dwLocalAddr, connection.peer.address, 4) == 0 &&
           SamePort(row.dwLocalPort, connection.peer.portInNetworkOrder) &&
           std::memcmp(&row.dwRemoteAddr, connection.ours.address, 4) == 0 &&
           SamePort(row.dwRemotePort, connection.ours.portInNetworkOrder);
  });
}

// IPv6 rows, for ::1 and for IPv4 that an IPv6 socket carries (Wine lists those as ::ffff:a.b.c.d).
Result<DWORD> FindOwnerIpv6(const Connection& connection, Clock::time_point deadline) {
  auto asIpv6 = [](const Endpoint& endpoint) {
    in6_addr address{};
    if (endpoint.family == AF_INET6) {
      std::memcpy(address.s6_addr, endpoint.address, 16);
    } else {
      address.s6_addr[10] = address.s6_addr[11] = 0xff;
      std::memcpy(address.s6_addr + 12, endpoint.address, 4);
    }
    return address;
  };
  const in6_addr peer = asIpv6(connection.peer);
  const in6_addr ours = asIpv6(connection.ours);
  Result<std::vector<uint8_t>> raw = ReadTcpTable(AF_INET6, deadline);
  if (!raw) return raw.Failure();
  return FindOwnerIn<MIB_TCP6TABLE_OWNER_PID>(*raw, [&](const MIB_TCP6ROW_OWNER_PID& row) {
    return std::memcmp(row.ucLocalAddr, peer.s6_addr, 16) == 0 && SamePort(row.dwLocalPort, connection.peer.portInNetworkOrder) &&
           std::memcmp(row.ucRemoteAddr, ours.s6_addr, 16) == 0 && SamePort(row.dwRemotePort, connection.ours.portInNetworkOrder);
  });
}

Result<DWORD> FindPeerProcessId(const Connection& connection, Clock::time_point deadline) {
  if (connection.peer.family == AF_INET) {
    Result<DWORD> owner = FindOwnerIpv4(connection, deadline);
    if (!owner || *owner != 0) return owner;
  }
  Result<DWORD> owner = FindOwnerIpv6(connection, deadline);
  if (!owner) return owner;
  if (*owner == 0) {
    return Error::Reason("find peer account", EndpointText(connection.peer), "no program's connection", ErrorKind::kLookup);
  }
  return owner;
}

// The process's token as an impersonation token, which CheckTokenMembership requires.
Result<OwnedHandle> OpenIdentificationToken(DWORD processId) {
  const std::string subject = "process " + std::to_string(processId);
  OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process.Valid()) {
    const DWORD code = ::GetLastError();
    // The process has ended since the table was read.
    if (code == ERROR_INVALID_PARAMETER) return Error::Reason("OpenProcess", subject, "no such process", ErrorKind::kLookup);
    return Error::System("OpenProcess", subject, static_cast<int>(code));
  }
  HANDLE primary = nullptr;
  if (!::OpenProcessToken(process.Get(), TOKEN_QUERY | TOKEN_DUPLICATE, &primary)) {
    return Error::System("OpenProcessToken", subject, static_cast<int>(::GetLastError()));
  }
  OwnedHandle primaryOwner(primary);
  HANDLE impersonation = nullptr;
  if (!::DuplicateToken(primaryOwner.Get(), SecurityIdentification, &impersonation)) {
    return Error::System("DuplicateToken", subject, static_cast<int>(::GetLastError()));
  }
  return OwnedHandle(impersonation);
}

// The user SID of a token, in a buffer that holds the TOKEN_USER it came in.
Result<std::vector<uint8_t>> ReadTokenUser(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  const DWORD sizeCode = ::GetLastError();
  if (sizeCode != ERROR_INSUFFICIENT_BUFFER) return Error::System("GetTokenInformation", "TokenUser", static_cast<int>(sizeCode));
  if (size < sizeof(TOKEN_USER) || size > kMaxTokenUserBytes) {
    return Error::Reason("GetTokenInformation", "TokenUser", "size " + std::to_string(size) + " out of bounds",
                         ErrorKind::kTooLarge);
  }
  std::vector<uint8_t> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    return Error::System("GetTokenInformation", "TokenUser", static_cast<int>(::GetLastError()));
  }
  return buffer;
}

PSID UserSidOf(std::vector<uint8_t>& tokenUser) { return reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid; }

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "S-?";
  std::string narrow = Narrow(text, CP_UTF8);
  ::LocalFree(text);
  return narrow;
}

// "DOMAIN\name" in UTF-8; the SID's text when the account database has no name for it.
Result<std::string> AccountNameOf(PSID sid) {
  std::wstring name(64, L'\0');
  std::wstring domain(64, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD nameChars = static_cast<DWORD>(name.size());
    DWORD domainChars = static_cast<DWORD>(domain.size());
    SID_NAME_USE use;
    if (::LookupAccountSidW(nullptr, sid, name.data(), &nameChars, domain.data(), &domainChars, &use)) {
      name.resize(nameChars);
      domain.resize(domainChars);
      return Narrow(domain.empty() ? name : domain + L"\\" + name, CP_UTF8);
    }
    const DWORD code = ::GetLastError();
    if (code == ERROR_NONE_MAPPED) return SidText(sid);
    if (code != ERROR_INSUFFICIENT_BUFFER) return Error::System("LookupAccountSidW", SidText(sid), static_cast<int>(code));
    if (nameChars > kMaxNameChars || domainChars > kMaxNameChars) break;
    name.assign(nameChars, L'\0');
    domain.assign(domainChars, L'\0');
  }
  return Error::Reason("LookupAccountSidW", SidText(sid), "name too long", ErrorKind::kTooLarge);
}

Result<bool> IsMember(HANDLE token, PSID sid, const char* what) {
  BOOL member = FALSE;
  if (!::CheckTokenMembership(token, sid, &member)) {
    return Error::System("CheckTokenMembership", what, static_cast<int>(::GetLastError()));
  }
  return member != FALSE;
}

Result<bool> IsAdministrator(HANDLE token) {
  uint8_t sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) {
    return Error::System("CreateWellKnownSid", "Administrators", static_cast<int>(::GetLastError()));
  }
  return IsMember(token, sid, "Administrators");
}

Result<bool> IsThisProcessUser(HANDLE token) {
  Result<std::vector<uint8_t>> theirs = ReadTokenUser(token);
  if (!theirs) return theirs.Failure();
  // A restricted token may keep its user for deny only: it no longer acts as that user.
  if (reinterpret_cast<const TOKEN_USER*>(theirs->data())->User.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) return false;
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &own)) {
    return Error::System("OpenProcessToken", "this process", static_cast<int>(::GetLastError()));
  }
  OwnedHandle ownOwner(own);
  Result<std::vector<uint8_t>> ours = ReadTokenUser(ownOwner.Get());
  if (!ours) return ours.Failure();
  return ::EqualSid(UserSidOf(*theirs), UserSidOf(*ours)) != FALSE;
}

// The SID of group; empty when the account database has no group of that name (a user's name
// names no group either).
Result<std::vector<uint8_t>> GroupSid(const std::string& group) {
  const std::wstring name = Widen(group, CP_UTF8);
  std::vector<uint8_t> sid(SECURITY_MAX_SID_SIZE);
  std::wstring domain(kMaxNameChars, L'\0');
  DWORD sidSize = static_cast<DWORD>(sid.size());
  DWORD domainChars = static_cast<DWORD>(domain.size());
  SID_NAME_USE use;
  if (!::LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidSize, domain.data(), &domainChars, &use)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_NONE_MAPPED) return std::vector<uint8_t>();
    return Error::System("LookupAccountNameW", group, static_cast<int>(code));
  }
  if (use != SidTypeGroup && use != SidTypeAlias && use != SidTypeWellKnownGroup) return std::vector<uint8_t>();
  return sid;
}

}  // namespace

Result<PeerAccount> FindPeerAccount(SocketHandle connected, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  Result<Connection> connection = ReadConnection(connected);
  if (!connection) return connection.Failure();
  Result<DWORD> processId = FindPeerProcessId(*connection, deadline);
  if (!processId) return processId.Failure();
  Result<OwnedHandle> token = OpenIdentificationToken(*processId);
  if (!token) return token.Failure();
  Result<std::vector<uint8_t>> user = ReadTokenUser(token->Get());
  if (!user) return user.Failure();
  Result<std::string> name = AccountNameOf(UserSidOf(*user));
  if (!name) return name.Failure();
  PeerAccount account;
  account.name = std::move(*name);
  // Released first: a shared_ptr whose allocation fails closes the handle itself before it throws.
  account.token = std::shared_ptr<void>(token->Release(), [](void* handle) { ::CloseHandle(handle); });
  return account;
}

std::string AccountName(const PeerAccount& account) { return account.name; }

Result<bool> MayChange(const PeerAccount& account, const std::string& group) {
  HANDLE token = account.token.get();
  if (!token) return false;
  Result<bool> administrator = IsAdministrator(token);
  if (!administrator || *administrator) return administrator;
  Result<bool> thisUser = IsThisProcessUser(token);
  if (!thisUser || *thisUser || group.empty()) return thisUser;
  Result<std::vector<uint8_t>> sid = GroupSid(group);
  if (!sid) return sid.Failure();
  if (sid->empty()) return false;
  return IsMember(token, sid->data(), group.c_str());
}

const char* AdministratorsName() { return "administrators"; }

const char* DefaultChangeGroup() { return ""; }

bool TellsCallersApart(const std::string& group) { return !group.empty(); }

}  // namespace platform
