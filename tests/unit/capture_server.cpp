// Capture server over Boost.Beast, synchronous, one request per connection.
#include "capture_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace testing_support {
namespace asio = boost::asio;
namespace http = boost::beast::http;

struct CaptureServer::Impl {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port, so servers in parallel test runs don't collide.
  asio::ip::tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<CapturedRequest> requests;
  std::thread thread;

  // Handles one connection from reading to answering and then waits for the next. Calling itself
  // again is what keeps the context supplied with work; after a failed accept it stops.
  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (!ec) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          requests.push_back({std::string(request.target()), std::string(request["X-Sentry-Auth"]), request.body()});
        }
        arrived.notify_all();
        http::response<http::string_body> response{http::status::ok, 11};
        response.body() = "{}";
        response.prepare_payload();
        http::write(socket, response, ec);
      }
      Accept();
    });
  }
};

CaptureServer::CaptureServer() : impl_(std::make_unique<Impl>()) {
  port_ = impl_->acceptor.local_endpoint().port();
  // The first accept must be queued before the thread starts, because run() returns at once when
  // there is no work.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

CaptureServer::~CaptureServer() {
  impl_->ioc.stop();
  // The thread uses impl_, so it must have ended before the members are destroyed.
  impl_->thread.join();
}

std::vector<CapturedRequest> CaptureServer::WaitFor(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // On a time-out the copy returned may hold fewer than count requests, so callers check its size.
  impl_->arrived.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
  return impl_->requests;
}

}  // namespace testing_support
