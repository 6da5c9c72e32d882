// Connecting a TCP stream whose socket is kept from child processes from the moment it exists.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/resolve.h"
#include "platform/socket_api.h"

namespace platform {
namespace detail {

template <class Stream, class Endpoints, class Handler>
class PrivateConnect : public std::enable_shared_from_this<PrivateConnect<Stream, Endpoints, Handler>> {
 public:
  PrivateConnect(Stream& stream, Endpoints endpoints, Handler handler)
      : stream_(stream), endpoints_(std::move(endpoints)), next_(endpoints_.begin()), handler_(std::move(handler)) {}

  void TryNext() {
    auto& socket = stream_.socket();
    while (next_ != endpoints_.end()) {
      const auto endpoint = next_->endpoint();
      ++next_;
      boost::system::error_code ec;
      socket.close(ec);
      socket.open(endpoint.protocol(), ec);
      if (!ec) {
        if (const Error error = KeepFromChildren(socket.native_handle())) {
          ec.assign(error.Code(), boost::asio::error::get_system_category());
        }
      }
      if (ec) {
        last_ = ec;
        continue;
      }
      stream_.async_connect(endpoint, [self = this->shared_from_this()](boost::system::error_code ec) {
        // A socket closed under the attempt means the stream's deadline passed: no more tries.
        if (!ec || !self->stream_.socket().is_open()) return self->handler_(ec);
        self->last_ = ec;
        self->TryNext();
      });
      return;
    }
    handler_(last_);
  }

 private:
  Stream& stream_;
  Endpoints endpoints_;
  typename Endpoints::const_iterator next_;
  Handler handler_;
  boost::system::error_code last_ = boost::asio::error::not_found;
};

}  // namespace detail

// The addresses of a lookup (ResolveTcp) as the endpoints Asio connects to.
inline boost::asio::ip::tcp::resolver::results_type TcpEndpoints(const std::vector<TcpAddress>& addresses,
                                                                 const std::string& host, const std::string& port) {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  for (const auto& address : addresses) {
    boost::asio::ip::tcp::endpoint endpoint;
    if (static_cast<size_t>(address.length) > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), &address.address, static_cast<size_t>(address.length));
    endpoint.resize(static_cast<size_t>(address.length));
    endpoints.push_back(endpoint);
  }
  return boost::asio::ip::tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), host, port);
}

// Tries the resolved endpoints in order, as Asio's range connect does, but opens each socket
// itself and keeps it from child processes before connecting: Asio's own sockets are inheritable
// on Windows, and an attacher started meanwhile would hold the box connection open. The stream's
// deadline covers all attempts. Calls handler(error_code) once, with the last attempt's error.
template <class Stream, class Endpoints, class Handler>
void AsyncConnectPrivate(Stream& stream, Endpoints endpoints, Handler handler) {
  std::make_shared<detail::PrivateConnect<Stream, Endpoints, Handler>>(stream, std::move(endpoints), std::move(handler))
      ->TryNext();
}

}  // namespace platform
