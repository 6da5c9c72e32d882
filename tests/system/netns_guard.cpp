// Refuses to run the unit tests where their sockets would reach the machine's real networks.
// Discovery passes send a Ping from every local address to its broadcast address; inside the
// namespace scripts/netns-run makes, the only addresses are loopback ones and nothing leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/net_interfaces.h"

namespace {

bool IsLoopback(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() != 16) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

std::string Text(const std::vector<uint8_t>& ip) {
  std::string text;
  if (ip.size() == 4) {
    for (uint8_t byte : ip) text += (text.empty() ? "" : ".") + std::to_string(byte);
    return text;
  }
  char group[8];
  for (size_t i = 0; i + 1 < ip.size(); i += 2) {
    std::snprintf(group, sizeof group, "%s%x", i ? ":" : "", (ip[i] << 8) | ip[i + 1]);
    text += group;
  }
  return text;
}

// Every address that is not loopback, or a reason why the addresses could not be listed.
std::string AddressesBeyondLoopback() {
  std::vector<platform::InterfaceAddress> addresses;
  if (!platform::ListInterfaceAddresses(addresses)) return "the interfaces cannot be listed";
  std::string found;
  for (const auto& address : addresses) {
    if (!IsLoopback(address.ip)) found += (found.empty() ? "" : ", ") + Text(address.ip);
  }
  return found;
}

class NetworkNamespaceGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string beyond = AddressesBeyondLoopback();
    if (beyond.empty()) return;
    // Ends the run instead of failing the set-up: GoogleTest would report every test as skipped,
    // and ctest counts skipped tests as no failure.
    std::fprintf(stderr,
                 "unit_tests: run the tests inside a network namespace: bash scripts/netns-run ctest --test-dir "
                 "BUILD_DIR (or bash scripts/run-tests BUILD_DIR). Here they would broadcast on the machine's "
                 "networks; addresses beyond loopback: %s\n",
                 beyond.c_str());
    std::fflush(stderr);
    std::exit(2);
  }
};

const ::testing::Environment* const kGuard = ::testing::AddGlobalTestEnvironment(new NetworkNamespaceGuard);

}  // namespace
