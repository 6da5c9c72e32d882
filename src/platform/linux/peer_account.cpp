// Linux: the owner of a loopback peer from the kernel's socket diagnostics (NETLINK_SOCK_DIAG, an
// inet_diag look-up of the exact connection), and group membership from the user database.
#include "platform/peer_account.h"

#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/linux/fd.h"

namespace platform {
namespace {

// One end of a TCP connection as inet_diag names it: addresses and port in network order.
struct Endpoint {
  int family = AF_UNSPEC;
  uint32_t address[4] = {};
  uint16_t port = 0;
};

Result<Endpoint> EndpointOf(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  const int rc = peer ? getpeername(fd, address, &length) : getsockname(fd, address, &length);
  if (rc != 0) return Error::System(peer ? "getpeername" : "getsockname", "", errno);
  Endpoint endpoint;
  endpoint.family = storage.ss_family;
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    endpoint.address[0] = v4->sin_addr.s_addr;
    endpoint.port = v4->sin_port;
  } else if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    std::memcpy(endpoint.address, &v6->sin6_addr, sizeof endpoint.address);
    endpoint.port = v6->sin6_port;
  } else {
    return Error::Reason("identify peer", "", "not a TCP/IP socket", ErrorKind::kUnsupported);
  }
  return endpoint;
}

bool IsLoopback(const Endpoint& endpoint) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(endpoint.address);
  if (endpoint.family == AF_INET) return bytes[0] == 127;
  static const uint8_t kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes, kV6Loopback, 16) == 0 || (std::memcmp(bytes, kV4MappedPrefix, 12) == 0 && bytes[12] == 127);
}

// The states of a socket that a program still holds. An orphan (closed by its program, finishing
// its close in FIN_WAIT) and a TIME_WAIT entry have no file, and the kernel reports uid 0 for
// them: taking that uid would make anyone root who closes right after sending.
bool HeldByAProgram(const inet_diag_msg& message) {
  if (message.idiag_inode == 0) return false;
  switch (message.idiag_state) {
    case 1:   // ESTABLISHED
    case 4:   // FIN_WAIT1, after shutdown(SHUT_WR)
    case 5:   // FIN_WAIT2
    case 8:   // CLOSE_WAIT
    case 9:   // LAST_ACK
    case 11:  // CLOSING
      return true;
    default:
      return false;
  }
}

bool SameConnection(const inet_diag_sockid& id, const Endpoint& peer, const Endpoint& own) {
  return id.idiag_sport == peer.port && id.idiag_dport == own.port &&
         std::memcmp(id.idiag_src, peer.address, sizeof peer.address) == 0 &&
         std::memcmp(id.idiag_dst, own.address, sizeof own.address) == 0;
}

// The kernel's look-up of one socket: the peer's, whose source is the peer's end and whose
// destination is ours.
Error SendQuery(int netlink, uint32_t sequence, const Endpoint& peer, const Endpoint& own) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = sequence;
  query.body.sdiag_family = static_cast<uint8_t>(peer.family);
  query.body.sdiag_protocol = IPPROTO_TCP;
  query.body.idiag_states = ~0u;
  query.body.id.idiag_sport = peer.port;
  query.body.id.idiag_dport = own.port;
  std::memcpy(query.body.id.idiag_src, peer.address, sizeof peer.address);
  std::memcpy(query.body.id.idiag_dst, own.address, sizeof own.address);
  query.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const ssize_t sent = sendto(netlink, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  if (sent != static_cast<ssize_t>(sizeof query)) return Error::System("sock_diag send", "", errno);
  return Error();
}

// The kernel answers within the send, so the answer is read at once; the wait is for a kernel
// that does not. A datagram from anyone but the kernel is dropped.
Result<size_t> ReceiveAnswer(int netlink, char* buffer, size_t size, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got = recvfrom(netlink, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got >= 0) {
      if (from.nl_pid == 0) return static_cast<size_t>(got);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Error::System("sock_diag receive", "", errno);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{netlink, POLLIN, 0};
    const int polled = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled == 0) return Error::Reason("sock_diag", "", "no answer in time", ErrorKind::kTimeout);
    if (polled < 0 && errno != EINTR) return Error::System("sock_diag poll", "", errno);
  }
}

// Reads the uid out of the kernel's answer to query sequence, accepting only a live socket of
// this very connection; nothing when the datagram answers another query (one that timed out).
std::optional<Result<uint32_t>> UidFromAnswer(const char* buffer, size_t size, uint32_t sequence, const Endpoint& peer,
                                              const Endpoint& own) {
  int length = static_cast<int>(size);
  bool answered = false;
  for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_seq != sequence) continue;
    answered = true;
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
      if (code == ENOENT) return Result<uint32_t>(Error::Reason("sock_diag", "", "no such connection", ErrorKind::kLookup));
      return Result<uint32_t>(Error::System("sock_diag", "", code));
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (message->idiag_family != peer.family || !SameConnection(message->id, peer, own)) continue;
    if (!HeldByAProgram(*message)) {
      return Result<uint32_t>(
          Error::Reason("sock_diag", "", "the peer's socket is no longer held by a program", ErrorKind::kLookup));
    }
    return Result<uint32_t>(message->idiag_uid);
  }
  if (!answered) return std::nullopt;
  return Result<uint32_t>(Error::Reason("sock_diag", "", "the answer names no such connection", ErrorKind::kLookup));
}

// One netlink socket per thread that asks, kept for its next connections: a socket each time cost
// about a third of the look-up. The sequence number tells this query's answer from a late one.
struct DiagnosticsChannel {
  OwnedFd socket;
  uint32_t sequence = 0;
};

Result<int> ChannelSocket(DiagnosticsChannel& channel) {
  if (!channel.socket.Valid()) channel.socket.Reset(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!channel.socket.Valid()) return Error::System("socket", "NETLINK_SOCK_DIAG", errno);
  return channel.socket.Get();
}

Result<uint32_t> AskKernel(DiagnosticsChannel& channel, const Endpoint& peer, const Endpoint& own,
                           std::chrono::steady_clock::time_point deadline) {
  auto netlink = ChannelSocket(channel);
  if (!netlink) return netlink.Failure();
  const uint32_t sequence = ++channel.sequence;
  if (Error sent = SendQuery(*netlink, sequence, peer, own)) return sent;
  // One answer: the socket's record, or an error. 8 KiB holds it with room to spare.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    auto received = ReceiveAnswer(*netlink, buffer, sizeof buffer, deadline);
    if (!received) return received.Failure();
    if (auto uid = UidFromAnswer(buffer, *received, sequence, peer, own)) return *uid;
  }
}

// getgrnam_r and getpwuid_r want a buffer of a size they do not tell; it grows on ERANGE up to a
// bound that no sane entry needs.
constexpr size_t kMaxEntryBuffer = 1 << 20;

template <typename Entry, typename Lookup>
Result<bool> FindEntry(Entry& entry, std::vector<char>& buffer, Lookup lookup) {
  buffer.resize(1024);
  for (;;) {
    Entry* found = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < kMaxEntryBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found) return true;
    // Not found is 0 or, from some NSS modules, one of these.
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return false;
    return Error::System("user database", "", rc);
  }
}

// The user's groups as the database lists them now (primary first), bounded by the system's
// own limit on groups.
Result<bool> ListsGroup(const passwd& user, gid_t wanted) {
  if (user.pw_gid == wanted) return true;
  constexpr int kMaxGroups = 65536;
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 3; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) >= 0) {
      return std::find(groups.begin(), groups.begin() + count, wanted) != groups.begin() + count;
    }
    if (count <= static_cast<int>(groups.size()) || count > kMaxGroups) break;
    groups.resize(static_cast<size_t>(count));
  }
  return Error::Reason("getgrouplist", user.pw_name, "the user's groups could not be listed");
}

}  // namespace

Result<PeerAccount> FindPeerAccount(SocketHandle connected, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto own = EndpointOf(connected, false);
  if (!own) return own.Failure();
  auto peer = EndpointOf(connected, true);
  if (!peer) return peer.Failure();
  if (peer->family != own->family || !IsLoopback(*peer)) {
    return Error::Reason("identify peer", "", "the peer is not on a loopback address", ErrorKind::kUnsupported);
  }
  thread_local DiagnosticsChannel channel;
  auto uid = AskKernel(channel, *peer, *own, deadline);
  // A socket that failed may hold an answer yet to come, or be broken: the next query gets a new one.
  if (!uid && !uid.Failure().Is(ErrorKind::kLookup)) channel.socket.Reset();
  if (!uid) return uid.Failure();
  PeerAccount account;
  account.uid = *uid;
  return account;
}

std::string AccountName(const PeerAccount& account) {
  if (!account.uid) return account.name;
  passwd user{};
  std::vector<char> buffer;
  const auto found = FindEntry(user, buffer, [&](passwd* entry, char* room, size_t size, passwd** result) {
    return getpwuid_r(*account.uid, entry, room, size, result);
  });
  if (found && *found && user.pw_name && *user.pw_name) return user.pw_name;
  return std::to_string(*account.uid);
}

Result<bool> MayChange(const PeerAccount& account, const std::string& group) {
  if (!account.uid) return false;
  if (*account.uid == 0 || *account.uid == geteuid()) return true;
  if (group.empty()) return false;
  struct group entry {};
  std::vector<char> groupBuffer;
  const auto groupFound = FindEntry(entry, groupBuffer, [&](struct group* out, char* room, size_t size, struct group** result) {
    return getgrnam_r(group.c_str(), out, room, size, result);
  });
  if (!groupFound) return groupFound.Failure();
  if (!*groupFound) return false;  // a group the system does not know admits nobody more
  passwd user{};
  std::vector<char> userBuffer;
  const auto userFound = FindEntry(user, userBuffer, [&](passwd* out, char* room, size_t size, passwd** result) {
    return getpwuid_r(*account.uid, out, room, size, result);
  });
  if (!userFound) return userFound.Failure();
  if (!*userFound) return false;  // a uid without an account is in no group
  return ListsGroup(user, entry.gr_gid);
}

const char* AdministratorsName() { return "root"; }

const char* DefaultChangeGroup() { return "bramble"; }

bool TellsCallersApart(const std::string&) { return true; }

}  // namespace platform
