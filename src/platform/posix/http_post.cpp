// POSIX: HTTP POST over Boost.Beast, plain http only.
#include "platform/http_post.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "utils/url.h"

namespace platform {
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;

bool HttpPostSupportsScheme(const std::string& scheme) { return scheme == "http"; }

std::string HttpPost(const std::string& url, const HeaderList& headers, const std::string& body,
                     std::chrono::milliseconds timeout) {
  const auto parts = utils::SplitUrl(url);
  // Refused before any network work: a URL that does not split, or one with scheme "https", gives
  // the same text.
  if (!parts || !HttpPostSupportsScheme(parts->scheme)) return "post: unsupported URL";
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code result;
  http::response<http::string_body> response;
  beast::flat_buffer buffer;
  http::request<http::string_body> request{http::verb::post, parts->path, 11};
  request.set(http::field::host, parts->host + ":" + parts->port);
  request.set(http::field::connection, "close");
  // set replaces a field of the same name, so a caller's header overrides the Host and Connection
  // values above, and of two equal names the last one stays.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  // Must follow the body assignment, since it derives Content-Length from the body's size.
  request.prepare_payload();

  // One deadline covers resolving, connecting, sending and reading the answer.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::ip::tcp::resolver resolver(ioc);
  // Each handler starts the next step only on success. The first failure stays in result and
  // leaves no work queued, so run_for returns early.
  resolver.async_resolve(parts->host, parts->port, [&](beast::error_code ec, asio::ip::tcp::resolver::results_type r) {
    if (ec) return void(result = ec);
    stream.expires_at(deadline);
    stream.async_connect(r, [&](beast::error_code ec, const asio::ip::tcp::endpoint&) {
      if (ec) return void(result = ec);
      http::async_write(stream, request, [&](beast::error_code ec, size_t) {
        if (ec) return void(result = ec);
        http::async_read(stream, buffer, response, [&](beast::error_code ec, size_t) { result = ec; });
      });
    });
  });
  // The handlers run on this thread inside this call, so the locals they capture by reference are
  // still alive.
  ioc.run_for(timeout);
  // The context stops once its work runs out; not stopped means that a step was still pending when
  // the time ended.
  if (!ioc.stopped()) return "post " + parts->host + ": timed out";
  if (result) return "post " + parts->host + ": " + result.message();
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  const unsigned status = response.result_int();
  // Redirects are not followed: 204 succeeds, 302 is reported as a failure.
  if (status < 200 || status >= 300) return "post " + parts->host + ": status " + std::to_string(status);
  return "";
}

}  // namespace platform
