// The check at start that the system names the owners of loopback connections, the same on every
// platform: one connection of this process to itself, whose owner must be this process's account.
#include "platform/peer_account.h"

#include <utility>

namespace platform {

Error CheckPeerIdentification(std::chrono::milliseconds limit) {
  Result<OwnedSocket> opened = OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (!opened) return opened.Failure();
  const OwnedSocket listener = std::move(*opened);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* where = reinterpret_cast<sockaddr*>(&address);
  if (bind(listener.Get(), where, sizeof address) != 0 || listen(listener.Get(), 1) != 0 ||
      getsockname(listener.Get(), where, &length) != 0) {
    return Error::System("listen", "127.0.0.1", LastSocketError());
  }
  Result<OwnedSocket> client = OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (!client) return Error::System("connect", "127.0.0.1", client.Failure().Code());
  if (connect(client->Get(), where, sizeof address) != 0) return Error::System("connect", "127.0.0.1", LastSocketError());
  OwnedSocket accepted(accept(listener.Get(), nullptr, nullptr));
  if (!accepted.Valid()) return Error::System("accept", "127.0.0.1", LastSocketError());
  const auto account = FindPeerAccount(accepted.Get(), limit);
  if (!account) return account.Failure();
  const auto own = MayChange(*account, "");
  if (!own) return own.Failure();
  if (!*own) return Error::Reason("identify peer", "", "the system named another account as this process's own");
  return Error();
}

}  // namespace platform
