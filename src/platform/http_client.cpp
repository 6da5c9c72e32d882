// The HTTP client over Boost.Beast.
#include "platform/http_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/tcp_client.h"
#include "platform/tcp_connect.h"
#include "utils/format_text.h"
#include "utils/text.h"
#include "utils/url.h"

namespace platform {
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// "Get", as error texts name the request: the method with only its first letter upper-case.
std::string OperationName(const std::string& method) {
  if (method.empty()) return method;
  return utils::AsciiUpper(method.substr(0, 1)) + utils::AsciiLower(method.substr(1));
}

// Runs the queued operations to their end or to the deadline; false when the deadline came first.
bool RunUntil(asio::io_context& ioc, std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) {
    ioc.run();
    return true;
  }
  ioc.run_for(timeout);
  return ioc.stopped();
}

struct Exchange {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  // What has arrived but is not parsed yet: a header, a chunk's size line. The body itself moves on
  // into the parser's body as it is parsed, so this never needs to hold more.
  beast::flat_buffer buffer{kMaxUnparsedBytes};
  http::request<http::string_body> request;
  http::response_parser<http::string_body> parser;
  beast::error_code error;
  bool headerRead = false;
  bool bodyRead = false;

  Exchange() { parser.body_limit(kMaxHttpBodyBytes); }

  void Start(const tcp::resolver::results_type& endpoints) {
    AsyncConnectPrivate(stream, endpoints, [this](beast::error_code ec) {
      if (ec) return void(error = ec);
      http::async_write(stream, request, [this](beast::error_code ec, size_t) {
        if (ec) return void(error = ec);
        http::async_read_header(stream, buffer, parser, [this](beast::error_code ec, size_t) { OnHeader(ec); });
      });
    });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return void(error = ec);
    headerRead = true;
    if (parser.get().result_int() != 200) return;  // the body of a failed answer is not read
    http::async_read(stream, buffer, parser, [this](beast::error_code ec, size_t) {
      error = ec;
      bodyRead = !ec;
    });
  }
};

// The same text for a time limit reached, whether the socket's timer or the overall run noticed it.
std::string TimeoutText(bool headerRead) {
  return headerRead ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                    : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
}

ErrorKind KindOf(const beast::error_code& error) {
  if (error == beast::error::timeout) return ErrorKind::kTimeout;
  if (error == http::error::body_limit || error == http::error::buffer_overflow) return ErrorKind::kTooLarge;
  if (error == asio::error::eof) return ErrorKind::kPeerClosed;
  if (error.category() == boost::system::system_category()) return KindOfSystemError(error.value());
  return ErrorKind::kMalformed;
}

std::string ErrorText(const beast::error_code& error, bool headerRead) {
  if (error == http::error::body_limit) return utils::FormatText("answer body larger than %d bytes", kMaxHttpBodyBytes);
  if (error == beast::error::timeout) return TimeoutText(headerRead);
  // Only a chunk's size line can outgrow the buffer: the header's own limit is far smaller.
  if (error == http::error::buffer_overflow) return "header line too long";
  return error.message();
}

}  // namespace

std::string CanonicalHeaderKey(const std::string& name) {
  if (!IsToken(name)) return name;
  std::string key = name;
  bool upper = true;
  for (char& c : key) {
    c = upper ? utils::AsciiUpper(c) : utils::AsciiLower(c);
    upper = c == '-';
  }
  return key;
}

HttpAnswer RunHttpExchange(const HttpExchange& call) {
  HttpAnswer answer;
  Exchange exchange;
  auto& request = exchange.request;
  request.version(11);
  request.method_string(call.method);
  request.target(call.target);
  for (const auto& [name, value] : call.fields) request.set(name, value);
  if (call.body) {
    request.body() = *call.body;
    request.prepare_payload();
  }

  // The lookup, connecting, sending and reading share the time limit.
  const auto deadline = DeadlineAfter(call.timeout);
  const auto addresses = ResolveTcp(call.host, call.port, deadline);
  if (!addresses) {
    answer.lookupError = addresses.Failure();
    return answer;
  }
  if (call.timeout.count() > 0) exchange.stream.expires_at(deadline);
  exchange.Start(TcpEndpoints(*addresses, call.host, call.port));
  // The socket's timer ends the exchange; the run's own limit, a little later, is a backstop.
  const auto runLimit = call.timeout.count() > 0 ? deadline - std::chrono::steady_clock::now() + std::chrono::milliseconds(100)
                                                 : std::chrono::nanoseconds(0);
  answer.finished = RunUntil(exchange.ioc, runLimit);
  answer.headerRead = exchange.headerRead;
  if (exchange.headerRead) answer.status = exchange.parser.get().result_int();
  answer.error = exchange.error;
  if (exchange.bodyRead) answer.body = std::move(exchange.parser.get().body());
  return answer;
}

Result<std::string> HttpRequest(const std::string& method, const std::string& url,
                                const std::map<std::string, std::string>& headers, const std::optional<std::string>& body,
                                std::chrono::nanoseconds timeout) {
  const std::string operation = OperationName(method);
  const std::string quotedUrl = utils::QuoteText(url);
  const auto parts = utils::SplitUrl(url);
  if (!IsToken(method)) return Error::Bare(ErrorKind::kUnsupported, "net/http: invalid method " + utils::QuoteText(method));
  if (!parts || parts->scheme != "http") return Error::Reason(operation, quotedUrl, "unsupported URL", ErrorKind::kUnsupported);

  HttpExchange call{parts->host, parts->port, method, parts->path, {}, body, timeout};
  const bool defaultPort = parts->port == "80" && url.find(parts->host + ":80") == std::string::npos;
  const std::string hostText = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  call.fields = {
      {"Host", defaultPort ? hostText : hostText + ":" + parts->port}, {"User-Agent", "bramble"}, {"Connection", "close"}};
  for (const auto& [name, value] : headers) call.fields.emplace_back(CanonicalHeaderKey(name), value);

  HttpAnswer answer = RunHttpExchange(call);
  const auto timedOut = [&](bool headerRead) {
    return Error::Reason(operation, quotedUrl, TimeoutText(headerRead), ErrorKind::kTimeout);
  };
  if (answer.lookupError.Is(ErrorKind::kTimeout)) return timedOut(false);
  if (answer.lookupError) {
    return Error::Reason(operation, quotedUrl, "dial tcp: lookup " + parts->host + ": " + answer.lookupError.Text(),
                         answer.lookupError.Kind());
  }
  if (!answer.finished) return timedOut(answer.headerRead);
  if (answer.headerRead && answer.status != 200) {
    return Error::Bare(ErrorKind::kHttpStatus, utils::FormatText("http request fail, code: %d", answer.status),
                       static_cast<int>(answer.status));
  }
  if (answer.error) return Error::Reason(operation, quotedUrl, ErrorText(answer.error, answer.headerRead), KindOf(answer.error));
  return std::move(answer.body);
}

bool CanConnect(const std::string& hostPort, std::chrono::milliseconds timeout) {
  std::string host;
  std::string port;
  if (!utils::SplitHostPort(hostPort, host, port)) return false;
  return static_cast<bool>(ConnectTcp(host, port, DeadlineAfter(timeout)));
}

}  // namespace platform
