// Name lookups for TCP connections that end at a deadline, whatever the system's resolver does.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/socket_api.h"

namespace platform {

struct TcpAddress {
  sockaddr_storage address{};
  int length = 0;  // of address
  int family = 0;
};

// One system lookup: getaddrinfo's result code, the addresses in out.
using TcpLookup = std::function<int(const std::string& host, const std::string& port, std::vector<TcpAddress>& out)>;

int SystemTcpLookup(const std::string& host, const std::string& port, std::vector<TcpAddress>& out);

// Looks host:port up for TCP and waits until deadline at most. getaddrinfo cannot be stopped, so a
// lookup that takes longer goes on in a lookup thread and its answer is dropped; at most 16 such
// lookups run at once, and a further one is refused. Numeric addresses are read at once. Returns the
// addresses, or the failure: kLookup with the resolver's message (its code in Code()), kTimeout as
// "i/o timeout", or kSystem when no lookup could be started.
Result<std::vector<TcpAddress>> ResolveTcp(const std::string& host, const std::string& port,
                                           std::chrono::steady_clock::time_point deadline,
                                           const TcpLookup& lookup = SystemTcpLookup);

}  // namespace platform
