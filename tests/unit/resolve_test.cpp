// Name lookups that end at their deadline.
#include "platform/resolve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;
using platform::ResolveTcp;
using platform::TcpAddress;

// A lookup that answers one address once released, as a resolver waiting on a silent server does.
// Its state outlives the test: the lookups it held finish on their own threads afterwards.
class HeldLookup {
 public:
  ~HeldLookup() { Release(); }
  platform::TcpLookup Function() {
    return [state = state_](const std::string&, const std::string&, std::vector<TcpAddress>& out) {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->released.wait(lock, [&] { return state->open; });
      out.push_back(TcpAddress{});
      return 0;
    };
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->open = true;
    }
    state_->released.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The addresses found, or none with the failure's text in error.
std::vector<TcpAddress> Resolve(const std::string& host, const std::string& port, Clock::time_point deadline, std::string& error,
                                const platform::TcpLookup& lookup) {
  const auto found = ResolveTcp(host, port, deadline, lookup);
  error = found.Failure().Text();
  return found ? *found : std::vector<TcpAddress>{};
}

TEST(ResolveTcp, AddressLiteralsNeedNoLookup) {
  std::atomic<int> lookups{0};
  const platform::TcpLookup counting = [&](const std::string&, const std::string&, std::vector<TcpAddress>&) {
    ++lookups;
    return EAI_FAIL;
  };
  for (const char* host : {"127.0.0.1", "::1"}) {
    std::string error;
    const auto addresses = Resolve(host, "17979", Clock::now(), error, counting);
    EXPECT_EQ(error, "") << host;
    ASSERT_EQ(addresses.size(), 1u) << host;
  }
  EXPECT_EQ(lookups, 0);
}

TEST(ResolveTcp, ALookupEndsAtTheDeadlineOrWithTheResolversAnswer) {
  HeldLookup held;
  std::string error;
  EXPECT_TRUE(Resolve("box.example", "80", Clock::now() + std::chrono::milliseconds(200), error, held.Function()).empty());
  EXPECT_EQ(error, "i/o timeout");  // the held lookup would have answered an address
  held.Release();

  const platform::TcpLookup failing = [](const std::string&, const std::string&, std::vector<TcpAddress>&) { return EAI_NONAME; };
  error.clear();
  EXPECT_TRUE(Resolve("box.example", "80", Clock::now() + std::chrono::seconds(10), error, failing).empty());
  EXPECT_EQ(error, platform::ResolverErrorText(EAI_NONAME));
}

TEST(ResolveTcp, LookupsLeftRunningAreBounded) {
  HeldLookup held;
  int waitedOut = 0;
  int refused = 0;
  for (int i = 0; i < 17; ++i) {
    std::string error;
    Resolve("box.example", "80", Clock::now(), error, held.Function());
    waitedOut += error == "i/o timeout";
    refused += error == "too many lookups under way";
  }
  // Lookups of earlier tests that are still ending may take places too.
  EXPECT_LE(waitedOut, 16);
  EXPECT_GE(refused, 1);
  EXPECT_EQ(waitedOut + refused, 17);
  held.Release();
}

}  // namespace
