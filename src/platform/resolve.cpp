// Lookups that end at a deadline: getaddrinfo on a thread of the lookups' own, waited for with a limit.
#include "platform/resolve.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread_pool.h"

namespace platform {
namespace {

constexpr size_t kMaxLookupsInBackground = 16;
std::atomic<size_t> lookupsRunning{0};

// The lookups' own pool: one thread for every lookup that may run, so an admitted one never waits
// for another to end, and apart from the pools of the layers above, whose threads a lookup stuck
// in the resolver would hold. Never destroyed: a stuck lookup must not hold up the process's end.
ThreadPool& LookupThreads() {
  static auto* pool = new ThreadPool("name lookup", {kMaxLookupsInBackground});
  return *pool;
}

struct PendingLookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int result = 0;
  std::vector<TcpAddress> addresses;
};

int Lookup(const std::string& host, const std::string& port, int flags, std::vector<TcpAddress>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* results = nullptr;
  const int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &results);
  if (code != 0) return code;
  for (const addrinfo* entry = results; entry; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TcpAddress address;
    std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
    address.length = static_cast<int>(entry->ai_addrlen);
    address.family = entry->ai_family;
    out.push_back(address);
  }
  ::freeaddrinfo(results);
  return 0;
}

}  // namespace

int SystemTcpLookup(const std::string& host, const std::string& port, std::vector<TcpAddress>& out) {
  return Lookup(host, port, 0, out);
}

Result<std::vector<TcpAddress>> ResolveTcp(const std::string& host, const std::string& port,
                                           std::chrono::steady_clock::time_point deadline, const TcpLookup& lookup) {
  std::vector<TcpAddress> addresses;
  // An address literal needs no resolver and no thread.
  if (Lookup(host, port, AI_NUMERICHOST | AI_NUMERICSERV, addresses) == 0) return addresses;
  addresses.clear();
  if (++lookupsRunning > kMaxLookupsInBackground) {
    --lookupsRunning;
    return Error::Bare(ErrorKind::kSystem, "too many lookups under way");
  }
  auto pending = std::make_shared<PendingLookup>();
  const bool posted = LookupThreads().Post([pending, host, port, lookup] {
    std::vector<TcpAddress> found;
    int result = EAI_FAIL;
    try {
      result = lookup(host, port, found);
    } catch (...) {  // nothing may escape a pool thread
      found.clear();
    }
    {
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->result = result;
      pending->addresses = std::move(found);
      pending->finished = true;
    }
    pending->done.notify_all();
    --lookupsRunning;
  });
  if (!posted) {  // no thread to be had
    --lookupsRunning;
    return Error::Bare(ErrorKind::kSystem, "no thread for the lookup");
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  if (!pending->done.wait_until(lock, deadline, [&] { return pending->finished; })) {
    return Error::Bare(ErrorKind::kTimeout, "i/o timeout");
  }
  if (pending->result != 0) {
    return Error::Bare(ErrorKind::kLookup, ResolverErrorText(pending->result), pending->result);
  }
  if (pending->addresses.empty()) return Error::Bare(ErrorKind::kLookup, "no such host");
  return std::move(pending->addresses);
}

}  // namespace platform
