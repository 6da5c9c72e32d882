// An attach against a scripted box on 127.0.0.9:17979: what a descriptor reply may claim.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>

#include <cstdlib>
#endif

#include "attach/device_operations.h"
#include "platform/settings.h"
#include "platform/socket_api.h"
#include "platform/sockets.h"
#include "utils/byte_order.h"

namespace {

constexpr const char* kBox = "127.0.0.9";
constexpr uint16_t kControlPort = 17979;

bool ReadExactly(platform::SocketHandle socket, uint8_t* data, size_t length) {
  while (length > 0) {
    const auto got = platform::ReceiveOnce(socket, data, length);
    if (!got || *got == 0) return false;
    data += *got;
    length -= *got;
  }
  return true;
}

bool SendAll(platform::SocketHandle socket, const std::vector<uint8_t>& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const auto n = platform::SendOnce(socket, bytes.data() + sent, bytes.size() - sent);
    if (!n || *n == 0) return false;
    sent += *n;
  }
  return true;
}

// The answer to one descriptor request: the claimed actual length and the bytes sent after the header.
using SubmitAnswer = std::function<std::pair<uint32_t, std::vector<uint8_t>>(uint8_t type, uint16_t length)>;

// Accepts one connection, answers the import of 1-1, then each submit with answer(); reports
// whether the service closed the connection afterwards (the box saw its end).
class ScriptedBox {
 public:
  explicit ScriptedBox(SubmitAnswer answer) : answer_(std::move(answer)), listener_(OpenTcpSocket()) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kControlPort);
    ::inet_pton(AF_INET, kBox, &address.sin_addr);
    const int on = 1;
    ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    bound_ = ::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(listener_.Get(), 1) == 0;
    if (bound_) ended_ = std::async(std::launch::async, [this] { return Serve(); });
  }

  bool IsBound() const { return bound_; }
  // Whether the connection ended from the service's side once the script was done.
  bool ConnectionEnded() { return ended_.wait_for(std::chrono::seconds(20)) == std::future_status::ready && ended_.get(); }

 private:
  static platform::OwnedSocket OpenTcpSocket() {
    (void)platform::StartSocketLibrary();
    auto opened = platform::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return opened ? std::move(*opened) : platform::OwnedSocket();
  }

  bool Serve() {
    if (platform::WaitReadyMs(listener_.Get(), platform::IoDirection::kReceive, 20000)) return false;
    const platform::OwnedSocket connection(::accept(listener_.Get(), nullptr, nullptr));
    uint8_t request[8 + 32];
    if (!ReadExactly(connection.Get(), request, sizeof request)) return false;
    std::vector<uint8_t> reply(8 + 892, 0);
    utils::PutBe16(reply.data(), 1);  // protocol version
    utils::PutBe16(reply.data() + 2, 0x0003);
    std::memcpy(reply.data() + 8 + 256, "1-1", 3);
    utils::PutBe32(reply.data() + 8 + 288, 1);
    utils::PutBe32(reply.data() + 8 + 292, 2);
    if (!SendAll(connection.Get(), reply)) return false;
    for (;;) {
      uint8_t submit[48];
      if (!ReadExactly(connection.Get(), submit, sizeof submit)) return true;  // the service's end
      const auto [actual, data] = answer_(submit[43], static_cast<uint16_t>(submit[46] | submit[47] << 8));
      std::vector<uint8_t> header(48, 0);
      utils::PutBe32(header.data(), 3);
      utils::PutBe32(header.data() + 24, actual);
      header.insert(header.end(), data.begin(), data.end());
      if (!SendAll(connection.Get(), header)) return false;
    }
  }

  SubmitAnswer answer_;
  platform::OwnedSocket listener_;
  bool bound_ = false;
  std::future<bool> ended_;
};

// A device whose configuration descriptor is its 9-byte header alone.
std::vector<uint8_t> Descriptor(uint8_t type, uint16_t length) {
  std::vector<uint8_t> bytes(length, 0);
  if (length >= 4) {
    bytes[0] = static_cast<uint8_t>(length);
    bytes[1] = type;
    if (type == 2) bytes[2] = 9, bytes[3] = 0;
  }
  return bytes;
}

TEST(AttachExchange, DescriptorRepliesAreTakenOnlyForWhatTheyCanHold) {
  struct Case {
    const char* name;
    uint32_t firstClaim;          // the actual length claimed in the first reply, for 9 bytes asked
    size_t firstSent;             // bytes sent after that header
    platform::ErrorKind failure;  // what the attach fails with
  };
  const Case cases[] = {
      // The surplus is read and dropped; the later replies still line up, up to the driver.
      {"surplus within a descriptor's size", 9 + 5000, 9 + 5000, platform::ErrorKind::kNoDriver},
      {"a claim of 2 GiB", 0x7FFFFFFF, 9, platform::ErrorKind::kFailed},
      {"a claim just under 4 GiB", 0xFFFFFFF0, 9, platform::ErrorKind::kFailed},
      {"a claim one byte beyond a descriptor", 0x10000, 9, platform::ErrorKind::kFailed},
  };
  platform::ConfigurePlatform({"/nonexistent/bramble-vhci.sock", ""});  // no driver stand-in answers
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool first = true;
    ScriptedBox box([&](uint8_t type, uint16_t length) {
      auto data = Descriptor(type, length);
      if (!first) return std::make_pair(static_cast<uint32_t>(length), data);
      first = false;
      data.resize(c.firstSent, 0xEE);
      return std::make_pair(c.firstClaim, data);
    });
    ASSERT_TRUE(box.IsBound()) << "port " << kControlPort << " of " << kBox << " is taken";
    EXPECT_EQ(attach::MakeLocalDeviceOperations()->Attach(kBox, "1-1").Failure().Kind(), c.failure);
    EXPECT_TRUE(box.ConnectionEnded());  // nothing keeps the box's connection open
  }
}

TEST(AttachExchange, ConfigurationDescriptorsThatCannotBePluggedIn) {
  struct Case {
    const char* name;
    // The total length the configuration header claims in the first and in the second fetch.
    uint16_t firstTotal, secondTotal;
    uint32_t deviceClaim;  // the actual length claimed for the 18-byte device descriptor
    size_t submits;        // how many descriptor requests the box sees
    platform::ErrorKind failure;
  };
  const Case cases[] = {
      {"a whole descriptor reaches the driver stage", 32, 32, 18, 4, platform::ErrorKind::kNoDriver},
      {"a device descriptor reply that is too short", 32, 32, 17, 2, platform::ErrorKind::kFailed},
      {"a configuration that grew between the two fetches", 32, 33, 18, 3, platform::ErrorKind::kFailed},
      {"a configuration shorter than its own header", 8, 8, 18, 1, platform::ErrorKind::kFailed},
      {"a configuration of no bytes at all", 0, 0, 18, 1, platform::ErrorKind::kFailed},
  };
  platform::ConfigurePlatform({"/nonexistent/bramble-vhci.sock", ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> submits{0};
    ScriptedBox box([&](uint8_t type, uint16_t length) {
      const size_t index = submits++;
      auto data = Descriptor(type, length);
      if (type == 2 && length == 9) {
        const uint16_t total = index == 0 ? c.firstTotal : c.secondTotal;
        data[2] = static_cast<uint8_t>(total);
        data[3] = static_cast<uint8_t>(total >> 8);
      }
      const uint32_t claim = type == 1 ? c.deviceClaim : length;
      data.resize(std::min<size_t>(claim, data.size()));
      return std::make_pair(claim, data);
    });
    ASSERT_TRUE(box.IsBound()) << "port " << kControlPort << " of " << kBox << " is taken";
    EXPECT_EQ(attach::MakeLocalDeviceOperations()->Attach(kBox, "1-1").Failure().Kind(), c.failure);
    EXPECT_TRUE(box.ConnectionEnded());
    EXPECT_EQ(submits.load(), c.submits);
  }
}

}  // namespace
