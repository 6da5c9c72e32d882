// Boost.Beast transport of the local API.
#include "api/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "api/url_encoding.h"
#include "platform/listen_options.h"
#include "platform/socket_api.h"

namespace api {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::State {
  ServerSettings settings;
  ServeFunction serve;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::string fatal;
};

namespace {

// Splits the target into decoded path and raw query; absolute-form targets lose scheme and host.
bool SplitTarget(const std::string& target, Request& request) {
  std::string rest = target;
  const auto scheme = rest.find("://");
  if (rest[0] != '/' && scheme != std::string::npos) {
    const auto slash = rest.find('/', scheme + 3);
    rest = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  const auto question = rest.find('?');
  request.rawQuery = question == std::string::npos ? "" : rest.substr(question + 1);
  auto path = DecodePathComponent(rest.substr(0, question));
  if (!path) return false;
  request.path = *path;
  return true;
}

// One connection on a thread of its own. Each step runs asynchronously on the connection's own
// io_context so that a deadline can cut it off, which blocking socket calls cannot.
class Connection {
 public:
  Connection(std::shared_ptr<asio::io_context> ioc, tcp::socket socket, const ServerSettings& settings,
             ServeFunction serve)
      : ioc_(std::move(ioc)), stream_(std::move(socket)), settings_(settings), serve_(std::move(serve)) {}

  void Run() {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(settings_.maxHeaderBytes));
      parser.body_limit(settings_.maxBodyBytes);
      // The read time-out covers the whole request, headers and body, counted from its start.
      stream_.expires_after(settings_.readTimeout);
      beast::error_code ec = Step([&](auto done) { http::async_read_header(stream_, buffer_, parser, done); });
      if (ec) return RefuseBadRequest(ec);
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
        if (Step([&](auto done) { http::async_write(stream_, proceed, done); })) return;
      }
      ec = Step([&](auto done) { http::async_read(stream_, buffer_, parser, done); });
      if (ec) return RefuseBadRequest(ec);
      if (!Answer(parser.release())) return;
    }
  }

 private:
  template <typename Start>
  beast::error_code Step(Start start) {
    beast::error_code result;
    start([&result](beast::error_code ec, size_t) { result = ec; });
    ioc_->restart();
    ioc_->run();
    return result;
  }

  // Returns whether the connection stays open for another request.
  bool Answer(http::request<http::string_body> message) {
    Context context;
    Request& request = context.request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.body = std::move(message.body());
    if (request.target.empty() || !SplitTarget(request.target, request)) {
      WritePlain(http::status::bad_request, "400 Bad Request");
      return false;
    }
    serve_(context);
    if (context.dropConnection) return false;
    http::response<http::string_body> response{static_cast<http::status>(context.response.status), message.version()};
    if (!context.response.contentType.empty()) response.set(http::field::content_type, context.response.contentType);
    response.body() = std::move(context.response.body);
    response.keep_alive(message.keep_alive());
    response.prepare_payload();
    stream_.expires_after(settings_.writeTimeout);
    if (Step([&](auto done) { http::async_write(stream_, response, done); })) return false;
    return response.keep_alive();
  }

  void RefuseBadRequest(const beast::error_code& ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      return;
    }
    if (ec == http::error::header_limit) return WritePlain(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit) return WritePlain(http::status::payload_too_large, "413 Request Entity Too Large");
    WritePlain(http::status::bad_request, "400 Bad Request");
  }

  void WritePlain(http::status status, const std::string& text) {
    http::response<http::string_body> response{status, 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::connection, "close");
    response.body() = text;
    response.prepare_payload();
    stream_.expires_after(settings_.writeTimeout);
    Step([&](auto done) { http::async_write(stream_, response, done); });
  }

  std::shared_ptr<asio::io_context> ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const ServerSettings& settings_;
  ServeFunction serve_;
};

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset;
}

void AcceptNext(const std::shared_ptr<HttpServer::State>& state, std::chrono::milliseconds backoff);

void OnAccepted(const std::shared_ptr<HttpServer::State>& state, std::shared_ptr<asio::io_context> connectionIoc,
                std::shared_ptr<tcp::socket> socket, beast::error_code ec, std::chrono::milliseconds backoff) {
  if (ec == asio::error::operation_aborted) return;
  if (ec && IsTemporaryAcceptError(ec)) {
    // Out of descriptors or memory: wait a little, as the load may pass.
    const auto wait = std::min(backoff * 2, std::chrono::milliseconds(1000));
    state->retry.expires_after(wait);
    state->retry.async_wait([state, wait](beast::error_code) { AcceptNext(state, wait); });
    return;
  }
  if (ec) {
    state->fatal = "accept tcp: " + ec.message();
    state->ioc.stop();
    return;
  }
  platform::KeepFromChildren(socket->native_handle());  // a child's copy would outlive our close
  std::thread([state, connectionIoc, socket] {
    Connection connection(connectionIoc, std::move(*socket), state->settings, state->serve);
    connection.Run();
  }).detach();
  AcceptNext(state, std::chrono::milliseconds(2));
}

void AcceptNext(const std::shared_ptr<HttpServer::State>& state, std::chrono::milliseconds backoff) {
  auto connectionIoc = std::make_shared<asio::io_context>(1);
  auto socket = std::make_shared<tcp::socket>(*connectionIoc);
  state->acceptor.async_accept(*socket, [state, connectionIoc, socket, backoff](beast::error_code ec) {
    OnAccepted(state, connectionIoc, socket, ec, backoff);
  });
}

}  // namespace

HttpServer::HttpServer(ServerSettings settings, ServeFunction serve) : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->serve = std::move(serve);
}

HttpServer::~HttpServer() {
  // Run has returned by now. Let the aborted accept and timer handlers run once, so that they
  // drop the references to the state they hold.
  state_->ioc.stop();
  beast::error_code ignored;
  state_->acceptor.close(ignored);
  state_->retry.cancel();
  state_->ioc.restart();
  state_->ioc.poll();
}

std::string HttpServer::Listen() {
  const auto& s = state_->settings;
  const std::string where = s.address + ":" + std::to_string(s.port);
  if (s.port < 0 || s.port > 65535) return "listen tcp: address " + std::to_string(s.port) + ": invalid port";
  beast::error_code ec;
  const auto address = asio::ip::make_address(s.address, ec);
  if (ec) return "listen tcp " + where + ": " + ec.message();
  const tcp::endpoint endpoint(address, static_cast<uint16_t>(s.port));
  auto& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return "listen tcp " + where + ": socket: " + ec.message();
  // A child that inherited the listener would keep the port taken after this process ends. Best
  // effort: the attacher's launch names the only handles it may inherit anyway.
  platform::KeepFromChildren(acceptor.native_handle());
  if (platform::ListenerReusesAddress()) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return "listen tcp " + where + ": bind: " + ec.message();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp " + where + ": listen: " + ec.message();
  return "";
}

uint16_t HttpServer::port() const {
  beast::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

std::string HttpServer::Run() {
  AcceptNext(state_, std::chrono::milliseconds(2));
  state_->ioc.run();
  return state_->fatal;
}

void HttpServer::Stop() { state_->ioc.stop(); }

}  // namespace api
