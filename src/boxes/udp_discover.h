// LAN discovery: a Ping broadcast on every local IPv4 network, the boxes' answers collected for a
// few seconds, and the table of discovered boxes kept up to date.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "boxes/discovered_boxes.h"
#include "boxes/udp_cmd.h"
#include "boxes/udp_socket.h"

namespace boxes {

// base64 of {"cmd":"Ping"}: the whole discovery datagram.
std::string PingDatagram();

// The record a box's answer makes, whatever the answer holds.
BoxRecord RecordFromAnswer(const std::string& datagram, const std::string& localIp, const std::string& remoteIp,
                           const std::string& password);

class BroadcastRun;

class Discovery {
 public:
  using BoxCallback = std::function<void(const BoxRecord&)>;
  // Told the number of boxes in the last notified set and in the new one.
  using ChangeCallback = std::function<void(size_t oldCount, size_t newCount)>;

  // port is the boxes' UDP port; only tests pass another one.
  Discovery(DiscoveredBoxes& boxes, std::string boxPassword, uint16_t port = kBoxUdpPort)
      : boxes_(boxes), boxPassword_(std::move(boxPassword)), port_(port) {}

  // One broadcast run: sends the Ping on every network and gives the run, whose found queue fills
  // from the answers until timeout has passed or contextDeadline comes.
  std::shared_ptr<BroadcastRun> BroadcastPing(Clock::time_point contextDeadline, std::chrono::milliseconds timeout);

  // One discovery pass to its end. callback, when set, receives each box the table did not hold.
  // A pass started while another runs logs "udp already finding, no running" and does nothing.
  void StartUdpDiscover(std::chrono::milliseconds timeout, const BoxCallback& callback);

  // Loads the USB ID database once, then runs a pass every 10 s; when the set of usable boxes
  // changes it logs the change and calls onChange. onSeen, when set, is told the address of every
  // box that answers a pass. Never returns.
  [[noreturn]] void RunLoop(const ChangeCallback& onChange, const std::function<void(const std::string&)>& onSeen = {});

 private:
  void HandleFound(BoxRecord record, const BoxCallback& callback);

  std::function<void(const std::string&)> onSeen_;

  DiscoveredBoxes& boxes_;
  const std::string boxPassword_;
  const uint16_t port_;
  std::atomic<bool> running_{false};
};

// The box notice of the loop: "[Discover] remoteIp: …, hostname: …, hardware: …, software: …".
void LogDiscoveredBox(const BoxRecord& device);

}  // namespace boxes
