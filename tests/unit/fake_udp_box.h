// A fake box for the discovery and UDP command tests.
#pragma once

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "boxes/discovered_boxes.h"
#include "boxes/udp_socket.h"
#include "utils/base64.h"
#include "utils/md5.h"
#include "utils/text.h"

namespace testing_support {

// A box on the loopback network: answers the Ping and, with the right token and password digest,
// GetCloud. On every address (the default), a loopback broadcast reaches it; tests that run outside
// a network namespace give it a loopback address.
class FakeBox {
 public:
  explicit FakeBox(std::string pingAnswer, const std::string& address = "") : pingAnswer_(std::move(pingAnswer)) {
    socket_.emplace(std::move(*boxes::UdpSocket::Open(address)));
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeBox() {
    stop_ = true;
    thread_.join();
  }

  uint16_t Port() const { return socket_->LocalPort(); }
  int Pings() const { return pings_; }
  int Clouds() const { return clouds_; }
  // The last command, decoded.
  nlohmann::json LastCommand() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  void Serve() {
    while (!stop_) {
      auto received = socket_->ReceiveFrom(2048, boxes::Clock::now() + std::chrono::seconds(30), &stop_);
      if (!received) continue;
      std::string decoded;
      utils::Base64Decode(received->bytes, decoded);
      const auto command = nlohmann::json::parse(decoded, nullptr, false);
      if (command.is_discarded() || !command.is_object()) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = command;
      }
      const std::string& ip = received->senderIp;
      const uint16_t port = received->senderPort;
      if (command.value("cmd", "") == "Ping") {
        ++pings_;
        (void)socket_->SendTo(ip, port, pingAnswer_);
      } else if (command.value("cmd", "") == "GetCloud" && command.value("token", "") == "tok-1" &&
                 command.value("passwd", "") == utils::AsciiUpper(utils::Md5sum("admin"
                                                                                "tok-1"))) {
        ++clouds_;
        (void)socket_->SendTo(ip, port, utils::Base64Encode(R"({"username":"SN-42"})"));
      }
    }
  }

  std::string pingAnswer_;
  std::optional<boxes::UdpSocket> socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> pings_{0};
  std::atomic<int> clouds_{0};
  std::mutex mutex_;
  nlohmann::json last_;
  std::thread thread_;
};

inline const std::string kPingAnswer =
    utils::Base64Encode(R"({"hostname":"box-1","hardware":"BX","software":"2.1.110","token":"tok-1"})");

inline boxes::BoxRecord KnownBox(const std::string& address, const std::string& token, const std::string& password) {
  boxes::BoxRecord device;
  device.remoteIp = address;
  device.token = token;
  device.password = password;
  return device;
}

}  // namespace testing_support
