// Who owns the other end of a TCP connection between two programs of this machine, as the
// system's own tables tell it (never what the peer says), and whether that account may change
// what the service does.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/socket_api.h"

namespace platform {

// The account a peer program runs under.
struct PeerAccount {
  // Linux: the uid that owns the peer's socket. None on Windows.
  std::optional<uint32_t> uid;
  // Windows: "DOMAIN\alice", as the system gave it with the owner. Empty on Linux, where
  // AccountName looks the name up when it is needed.
  std::string name;
  // Windows: the peer process's access token, kept for the membership checks of later requests
  // (closed with the last copy). Null on Linux, where the uid is all a check needs.
  std::shared_ptr<void> token;
};

// Finds the account that owns the peer of connected, a TCP socket whose both ends are on this
// machine, asking the system at most for limit. Fails with
// - kUnsupported when the peer's address is not a loopback one;
// - kLookup when the system has no live socket of a program for the connection: the peer has
//   closed it already, or it lives in another network namespace;
// - kTimeout when the system did not answer within limit;
// - kSystem for any other failure of the system's calls.
// Either way the caller is unknown: it may read and may not change.
Result<PeerAccount> FindPeerAccount(SocketHandle connected, std::chrono::milliseconds limit);

// The account's name: "alice" as the user database has it now, or the uid in decimal when it has
// none; "DOMAIN\alice" on Windows. On Linux the look-up may wait on a directory service: call it
// where waiting is allowed, never on an I/O thread.
std::string AccountName(const PeerAccount& account);

// Whether account may change devices and settings: the system's administrators (uid 0; members
// of the built-in Administrators group), the account this process runs under, and members of
// group, as the system's user database has them now, so that joining or leaving counts at once.
// A group the system does not know admits only the first two. Fails when the database could not
// be read; the caller then refuses.
Result<bool> MayChange(const PeerAccount& account, const std::string& group);

// Whether the system names the owners of loopback connections here, tried on a connection of
// this process to itself. On Linux it takes the kernel's inet_diag and tcp_diag, which a system
// loads on demand and a minimal one may lack: without them every caller is unknown.
Error CheckPeerIdentification(std::chrono::milliseconds limit);

// How the administrators are named in a refusal: "root", "administrators".
const char* AdministratorsName();

// The group named when the options name none: "bramble" on Linux; on Windows none.
const char* DefaultChangeGroup();

// Whether callers are told apart with group named (possibly empty): always on Linux, where the
// service runs as root; on Windows only when a group is named, so that a front-end that names
// none finds everyone allowed, as it always has.
bool TellsCallersApart(const std::string& group);

}  // namespace platform
