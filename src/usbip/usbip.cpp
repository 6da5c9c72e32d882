// Control connections over the platform's connect and exact transfers, which give the deadline.
#include "usbip/usbip.h"

#include <vector>

#include "platform/tcp_client.h"
#include "utils/url.h"

namespace usbip {

using platform::Error;
using platform::ErrorKind;

// Runs a box control connection as a client. Connect splits and resolves the address, opens the
// socket and fixes the deadline; Send and ReadDeviceList then share the one Connection, which
// hands its socket to the platform transfers and serves the reply reader as its ByteReader. Fetch
// puts these steps in order for one device-list exchange. Failures carry the operation, "dial
// tcp", "read tcp" or "write tcp", and the address as it was given.
struct ControlConnection::Connection final : ByteReader {
  std::string address;
  platform::OwnedSocket socket;
  // When the exchange must end, however fast the box keeps sending.
  platform::SteadyClock::time_point deadline = platform::kNoDeadline;

  // The duration bound is left at its maximum, so the deadline is what limits a transfer.
  platform::IoBounds Bounds() const { return platform::IoBounds{std::chrono::milliseconds::max(), deadline}; }

  // Worded like a failed read, so that a refused reply and a broken one look alike apart from the
  // kind.
  Error Refuse(const std::string& what) const override { return Error::Reason("read tcp", address, what, ErrorKind::kTooLarge); }

  Error ReadFull(uint8_t* buffer, size_t n) override {
    return platform::ReceiveExact(socket.Get(), buffer, n, Bounds()).Within("read tcp", address);
  }
};

ControlConnection::ControlConnection(std::unique_ptr<Connection> connection) : conn_(std::move(connection)) {}

// Defined here because the header only declares Connection, and destroying conn_ needs the
// complete type.
ControlConnection::~ControlConnection() { Close(); }

platform::Result<std::unique_ptr<ControlConnection>> ControlConnection::Connect(const std::string& address,
                                                                                std::chrono::nanoseconds timeout) {
  std::string host;
  std::string port;
  if (!utils::SplitHostPort(address, host, port)) {
    return Error::Reason("dial tcp", address, "missing port in address", ErrorKind::kUnsupported);
  }
  // Resolving and connecting share the connect time limit.
  const auto connectDeadline = platform::DeadlineAfter(timeout);
  const auto addresses = platform::ResolveTcp(host, port, connectDeadline);
  if (!addresses) {
    const Error failure = addresses.Failure();
    // The lookup's own kind is kept, so callers can still tell a time-out from other failures.
    return Error::Reason("dial tcp", address, "lookup " + host + ": " + failure.Text(), failure.Kind());
  }
  auto connected = platform::ConnectTcp(*addresses, connectDeadline);
  if (!connected) return connected.Failure().Within("dial tcp", address);
  auto conn = std::make_unique<Connection>();
  conn->address = address;
  conn->socket = std::move(*connected);
  // A fresh limit, counted from the end of the connect: with a 5 s timeout, a connect that took 4
  // s still leaves 5 s for the exchange.
  conn->deadline = platform::DeadlineAfter(timeout);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ControlConnection>(new ControlConnection(std::move(conn)));
}

Error ControlConnection::Send(const OpReqDevlist& record) {
  std::vector<uint8_t> bytes;
  Pack(record, bytes);
  return platform::SendExact(conn_->socket.Get(), bytes.data(), bytes.size(), conn_->Bounds())
      .Within("write tcp", conn_->address);
}

platform::Result<std::vector<DeviceSummary>> ControlConnection::ReadDeviceList() { return ReadDevList(*conn_); }

// The destructor calls this again after an explicit Close; conn_ itself stays allocated until
// then.
void ControlConnection::Close() { conn_->socket.Reset(); }

platform::Result<std::vector<DeviceSummary>> DeviceListRequest::Fetch() const {
  auto connection = ControlConnection::Connect(address, timeout);
  if (!connection) return connection.Failure();
  if (Error sent = (*connection)->Send(OpReqDevlist{})) return sent;
  return (*connection)->ReadDeviceList();  // the connection closes as it goes
}

}  // namespace usbip
