// The client side of the local API over Boost.Beast: one connection per request, bounded in size
// and time.
#include "api_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string_view>

namespace cli {
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTickInterval = std::chrono::milliseconds(100);

// Connects and writes the request, then calls sent with the first error or none; connected
// tells a failed connect from a later failure.
template <class Message, class Sent>
void ConnectAndSend(beast::tcp_stream& stream, const tcp::endpoint& endpoint, Message& request, bool& connected, Sent sent) {
  stream.async_connect(endpoint, [&stream, &request, &connected, sent](beast::error_code ec) {
    if (ec) return sent(ec);
    connected = true;
    http::async_write(stream, request, [sent](beast::error_code ec, size_t) { sent(ec); });
  });
}

// One exchange, from connecting to the end of the answer; the socket's expiry ends it at the
// deadline however fast or slowly bytes arrive.
struct Exchange {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  asio::steady_timer ticker{ioc};
  beast::flat_buffer buffer{kMaxHeaderBytes};
  http::request<http::string_body> request;
  http::response_parser<http::string_body> parser;
  WaitTick tick;
  Clock::time_point start = Clock::now();
  beast::error_code error;
  bool connected = false;
  bool done = false;

  Exchange() {
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxAnswerBytes);
  }

  void Start(const tcp::endpoint& endpoint) {
    ConnectAndSend(stream, endpoint, request, connected, [this](beast::error_code ec) {
      if (ec) return Finish(ec);
      http::async_read(stream, buffer, parser, [this](beast::error_code ec, size_t) { Finish(ec); });
    });
    if (tick) Tick();
  }

  void Tick() {
    ticker.expires_after(kTickInterval);
    ticker.async_wait([this](beast::error_code ec) {
      if (ec || done) return;
      tick(Clock::now() - start);
      Tick();
    });
  }

  void Finish(beast::error_code ec) {
    error = ec;
    done = true;
    ticker.cancel();
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
};

std::string Describe(const beast::error_code& error, bool connected) {
  if (error == beast::error::timeout) {
    return connected ? "the service did not answer in time" : "the service did not accept the connection in time";
  }
  if (error == http::error::end_of_stream || error == http::error::partial_message || error == asio::error::eof) {
    return "the connection closed before the answer was complete";
  }
  if (error == http::error::body_limit) return "the answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes";
  if (error == http::error::header_limit || error == http::error::buffer_overflow) return "the answer's header is too large";
  return error.message();
}

ApiAnswer Failed(std::string error) {
  ApiAnswer answer;
  answer.error = std::move(error);
  return answer;
}

ApiAnswer FromMessage(const http::response<http::string_body>& response) {
  std::string error;
  auto envelope = DecodeEnvelope(response.body(), error);
  if (envelope) {
    ApiAnswer answer;
    answer.outcome = ApiAnswer::Outcome::kEnvelope;
    answer.envelope = std::move(*envelope);
    return answer;
  }
  if (response.result_int() != 200) {
    // The service's own refusals come as envelopes; a plain page ("404 page not found") is shown
    // as far as its first line.
    const std::string& body = response.body();
    return Failed("HTTP " + std::to_string(response.result_int()) + ": " + body.substr(0, body.find('\n')).substr(0, 200));
  }
  return Failed("the answer is not the service's: " + error);
}

// Splits the stream's text into events: "event:" and "data:" fields, comments (":") and other
// fields skipped, a blank line ending each event. Lines may end in \n, \r\n or \r.
class EventStreamReader {
 public:
  // False when a line or an event grows past kMaxStreamEventBytes.
  bool Feed(std::string_view bytes, const std::function<void(const StreamEvent&)>& onEvent) {
    for (char c : bytes) {
      if (afterReturn_ && c == '\n') {
        afterReturn_ = false;
        continue;
      }
      afterReturn_ = c == '\r';
      if (c != '\n' && c != '\r') {
        if (line_.size() + event_.data.size() + event_.topic.size() >= kMaxStreamEventBytes) return false;
        line_ += c;
        continue;
      }
      EndLine(onEvent);
    }
    return true;
  }

 private:
  void EndLine(const std::function<void(const StreamEvent&)>& onEvent) {
    if (line_.empty()) {
      if (hasData_) onEvent(event_);
      event_ = StreamEvent();
      hasData_ = false;
      return;
    }
    const auto colon = line_.find(':');
    const std::string field = line_.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line_.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (field == "event") event_.topic = value;
    if (field == "data") {
      if (hasData_) event_.data += '\n';
      event_.data += value;
      hasData_ = true;
    }
    line_.clear();
  }

  std::string line_;
  StreamEvent event_;
  bool hasData_ = false;
  bool afterReturn_ = false;
};

// GET /api/events from connecting to the stream's end.
struct EventFollower {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer{kMaxHeaderBytes};
  http::request<http::empty_body> request;
  http::response_parser<http::string_body> parser;
  std::function<void(const StreamEvent&)> onEvent;
  EventStreamReader reader;
  char chunk[16 * 1024];
  beast::error_code error;
  std::string ended;  // why the stream ended, when it was following one
  bool connected = false;
  bool following = false;

  EventFollower() {
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxAnswerBytes);
  }

  void Start(const tcp::endpoint& endpoint) {
    ConnectAndSend(stream, endpoint, request, connected, [this](beast::error_code ec) {
      if (ec) return Finish(ec);
      http::async_read_header(stream, buffer, parser, [this](beast::error_code ec, size_t) { OnHead(ec); });
    });
  }

  void OnHead(beast::error_code ec) {
    if (ec) return Finish(ec);
    const auto& head = parser.get();
    if (head.result_int() != 200) {
      // A refusal: the envelope follows, and the connection ends with it.
      return http::async_read(stream, buffer, parser, [this](beast::error_code ec, size_t) { Finish(ec); });
    }
    if (head[http::field::content_type].find("text/event-stream") != 0) {
      ended = "the answer is not an event stream";
      return Finish({});
    }
    following = true;
    const auto early = buffer.data();
    std::string_view bytes(static_cast<const char*>(early.data()), early.size());
    if (!reader.Feed(bytes, onEvent)) return TooLarge();
    buffer.consume(buffer.size());
    ReadMore();
  }

  void ReadMore() {
    stream.expires_after(kStreamSilenceLimit);
    stream.async_read_some(asio::buffer(chunk), [this](beast::error_code ec, size_t size) {
      if (ec == asio::error::eof || ec == asio::error::connection_reset) {
        ended = "the service closed the event stream";
        return Finish({});
      }
      if (ec == beast::error::timeout) {
        ended = "the service sent nothing for " + std::to_string(kStreamSilenceLimit.count()) + " s";
        return Finish({});
      }
      if (ec) return Finish(ec);
      if (!reader.Feed(std::string_view(chunk, size), onEvent)) return TooLarge();
      ReadMore();
    });
  }

  void TooLarge() {
    ended = "an event is larger than " + std::to_string(kMaxStreamEventBytes) + " bytes";
    Finish({});
  }

  void Finish(beast::error_code ec) {
    error = ec;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }
};

}  // namespace

ApiAnswer FollowEvents(const ApiTarget& target, const std::function<void(const StreamEvent&)>& onEvent) {
  EventFollower follower;
  follower.onEvent = onEvent;
  auto& request = follower.request;
  request.version(11);
  request.method(http::verb::get);
  request.target("/api/events");
  request.set(http::field::host, "127.0.0.1:" + std::to_string(target.port));
  request.set(http::field::user_agent, "bramble-cli");
  request.set(http::field::accept, "text/event-stream");
  follower.stream.expires_after(target.timeout);
  follower.Start(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), target.port));
  // Runs until the stream ends: each read has the silence limit as its expiry.
  follower.ioc.run();
  if (follower.error == asio::error::connection_refused) {
    ApiAnswer answer;
    answer.outcome = ApiAnswer::Outcome::kNotRunning;
    return answer;
  }
  if (follower.error) return Failed(Describe(follower.error, follower.connected));
  if (!follower.ended.empty()) return Failed(follower.ended);
  return FromMessage(follower.parser.get());
}

ApiAnswer CallApi(const ApiTarget& target, const std::string& method, const std::string& path,
                  const std::optional<std::string>& body, const WaitTick& tick) {
  Exchange exchange;
  exchange.tick = tick;
  auto& request = exchange.request;
  request.version(11);
  request.method_string(method);
  request.target(path);
  // A plain program's request: no Origin and no Sec-Fetch-* fields, which the service reads as a
  // browser's.
  request.set(http::field::host, "127.0.0.1:" + std::to_string(target.port));
  request.set(http::field::user_agent, "bramble-cli");
  request.set(http::field::accept, "application/json");
  request.set(http::field::connection, "close");
  if (body) {
    request.set(http::field::content_type, "application/json");
    request.body() = *body;
    request.prepare_payload();
  }
  exchange.stream.expires_after(target.timeout);
  exchange.Start(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), target.port));
  // The socket's expiry ends the exchange; the run's own limit, a little later, is a backstop.
  exchange.ioc.run_for(target.timeout + std::chrono::milliseconds(500));
  if (!exchange.done) return Failed("the service did not answer in time");
  if (exchange.error == asio::error::connection_refused) {
    ApiAnswer answer;
    answer.outcome = ApiAnswer::Outcome::kNotRunning;
    return answer;
  }
  if (exchange.error) return Failed(Describe(exchange.error, exchange.connected));
  return FromMessage(exchange.parser.get());
}

}  // namespace cli
