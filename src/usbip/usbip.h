// The client end of a box control connection and the device-list exchange.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "usbip/devlist_reader.h"
#include "usbip/proto.h"

namespace usbip {

// One control connection. After the connect, a single deadline of connect time plus the time-out
// binds every later read and write, so the whole exchange must finish within it. Failures are
// worded as the device list has always shown them: "dial tcp 10.0.0.2:17979: i/o timeout".
class ControlConnection {
 public:
  // Connects to "host:port", looking it up and connecting within timeout.
  static platform::Result<std::unique_ptr<ControlConnection>> Connect(const std::string& address,
                                                                      std::chrono::nanoseconds timeout);
  ~ControlConnection();
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // Packs the record and sends all of it.
  platform::Error Send(const OpReqDevlist& record);
  // Reads one device-list reply.
  platform::Result<std::vector<DeviceSummary>> ReadDeviceList();
  void Close();

  struct Connection;

 private:
  explicit ControlConnection(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> conn_;
};

// What one exchange needs: the box's control address ("host:port") and the time-out.
struct DeviceListRequest {
  std::string address;
  std::chrono::nanoseconds timeout;

  // One complete exchange: connect, send the device-list request, read the reply, close. The
  // connection is closed on every path once it was opened.
  platform::Result<std::vector<DeviceSummary>> Fetch() const;
};

inline DeviceListRequest MakeDeviceListRequest(std::string address, std::chrono::nanoseconds timeout) {
  return DeviceListRequest{std::move(address), timeout};
}

}  // namespace usbip
