// Control connections over Boost.Beast's tcp_stream, whose expiry gives the single deadline.
#include "usbip/usbip.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "platform/tcp_connect.h"
#include "utils/url.h"

namespace usbip {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct USBIP::Connection final : ByteReader {
  std::string address;
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  // When the step under way must end, however fast the box keeps sending.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  // Runs one asynchronous step to completion on this thread, or to the deadline, which then ends
  // the connection: the stream's own expiry is a backstop only.
  template <typename Start>
  beast::error_code Step(Start start) {
    beast::error_code result = asio::error::would_block;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    ioc.restart();
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      ioc.run();
      return result;
    }
    ioc.run_until(deadline);
    if (result != asio::error::would_block) return result;
    beast::error_code ignored;
    stream.socket().close(ignored);
    ioc.restart();
    ioc.run();  // lets the aborted operation finish
    return beast::error::timeout;
  }

  std::string Refuse(const std::string& what) const override { return "read tcp " + address + ": " + what; }

  std::string Describe(const char* operation, const beast::error_code& ec) const {
    if (ec == beast::error::timeout) return std::string(operation) + " tcp " + address + ": i/o timeout";
    if (ec == asio::error::eof) return std::string(operation) + " tcp " + address + ": EOF";
    return std::string(operation) + " tcp " + address + ": " + ec.message();
  }

  std::string ReadFull(uint8_t* buffer, size_t n) override {
    size_t done = 0;
    beast::error_code ec = Step([&](auto handler) {
      asio::async_read(stream, asio::buffer(buffer, n), [&done, handler](beast::error_code e, size_t got) {
        done = got;
        handler(e);
      });
    });
    if (!ec) return "";
    if (ec == asio::error::eof && done > 0) return "read tcp " + address + ": unexpected EOF";
    return Describe("read", ec);
  }
};

USBIP::USBIP(std::unique_ptr<Connection> connection) : conn_(std::move(connection)) {}

USBIP::~USBIP() { Close(); }

std::unique_ptr<USBIP> USBIP::Connect(const std::string& address, std::chrono::nanoseconds timeout,
                                       std::string& error) {
  auto conn = std::make_unique<Connection>();
  conn->address = address;
  std::string host;
  std::string port;
  if (!utils::SplitHostPort(address, host, port)) {
    error = "dial tcp " + address + ": missing port in address";
    return nullptr;
  }

  // Resolving and connecting share the connect time limit.
  const auto connectDeadline = std::chrono::steady_clock::now() + timeout;
  if (timeout.count() > 0) conn->deadline = connectDeadline;
  std::string lookupError;
  const auto addresses = platform::ResolveTcp(
      host, port, timeout.count() > 0 ? connectDeadline : std::chrono::steady_clock::time_point::max(), lookupError);
  if (!lookupError.empty()) {
    error = "dial tcp " + address + ": lookup " + host + ": " + lookupError;
    return nullptr;
  }
  const auto endpoints = platform::TcpEndpoints(addresses, host, port);
  conn->stream.expires_at(connectDeadline);
  const beast::error_code ec =
      conn->Step([&](auto handler) { platform::AsyncConnectPrivate(conn->stream, endpoints, handler); });
  if (ec) {
    error = conn->Describe("dial", ec);
    return nullptr;
  }
  conn->stream.expires_after(timeout);
  if (timeout.count() > 0) conn->deadline = std::chrono::steady_clock::now() + timeout;
  return std::unique_ptr<USBIP>(new USBIP(std::move(conn)));
}

std::pair<size_t, std::string> USBIP::SendCmd(const USBIPOpReqDevlist& record) {
  std::vector<uint8_t> bytes;
  Pack(record, bytes);
  size_t written = 0;
  const beast::error_code ec = conn_->Step([&](auto handler) {
    asio::async_write(conn_->stream, asio::buffer(bytes), [&written, handler](beast::error_code e, size_t n) {
      written = n;
      handler(e);
    });
  });
  return {written, ec ? conn_->Describe("write", ec) : ""};
}

DevListResult USBIP::ReadDeviceList() { return ReadDevList(*conn_); }

std::string USBIP::Close() {
  if (!conn_->stream.socket().is_open()) return "";
  beast::error_code ec;
  conn_->stream.socket().close(ec);
  return ec ? conn_->Describe("close", ec) : "";
}

DevListResult DeviceListRequest::Fetch() const {
  DevListResult result;
  auto connection = USBIP::Connect(address, timeout, result.error);
  if (!connection) return result;
  const auto sent = connection->SendCmd(USBIPOpReqDevlist{});
  if (!sent.second.empty()) {
    result.error = sent.second;
    connection->Close();
    return result;
  }
  result = connection->ReadDeviceList();
  connection->Close();
  return result;
}

}  // namespace usbip
