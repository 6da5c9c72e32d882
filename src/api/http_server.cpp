// Boost.Beast transport of the local API.
#include "api/http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/url_encoding.h"
#include "platform/listen_options.h"
#include "platform/peer_account.h"
#include "platform/socket_api.h"
#include "platform/thread_name.h"
#include "runtime/after_work.h"
#include "platform/thread_pool.h"

namespace api {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Members are destroyed bottom up: the io_contexts go first and, with the handlers they still
// hold, the connections, which report their end to the counts above them.
struct HttpServer::State {
  explicit State(const ServerSettings& s)
      : settings(s),
        workers(std::make_unique<platform::ThreadPool>("api worker", platform::PoolLimits{s.workerThreads})),
        contexts(MakeContexts(s.ioThreads)) {}
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(size_t count) {
    std::vector<std::unique_ptr<asio::io_context>> made;
    for (size_t i = 0; i < std::max<size_t>(count, 1); ++i) made.push_back(std::make_unique<asio::io_context>(1));
    return made;
  }
  void StopAll() {
    for (auto& context : contexts) context->stop();
  }

  ServerSettings settings;
  ServeFunction serve;
  BlockingPredicate blocks;
  std::mutex connectionsMutex;
  size_t openConnections = 0;
  bool acceptPaused = false;  // at the cap: no accept is pending
  bool closing = false;       // the server is going away: nothing more is posted
  std::unique_ptr<platform::ThreadPool> workers;
  // One io_context per I/O thread, each run by that thread alone, so a connection's handlers
  // never run at the same time and need no strand. The first one also accepts.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  size_t nextContext = 0;  // the next connection's, touched by accept handlers only
  tcp::acceptor acceptor{*contexts.front()};
  asio::steady_timer retry{*contexts.front()};
  platform::Error fatal;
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

// What an idle connection keeps of the room its largest request took.
constexpr size_t kKeptBufferBytes = 64 * 1024;
// The system's send buffer of a stream's connection.
constexpr int kStreamSendBufferBytes = 64 * 1024;

void AcceptNext(HttpServer::State* state, std::chrono::milliseconds backoff);

// Called as a connection ends: below the cap again, accepting resumes.
void ConnectionClosed(HttpServer::State* state) {
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(state->connectionsMutex);
    --state->openConnections;
    resume = state->acceptPaused && !state->closing;
    if (resume) state->acceptPaused = false;
  }
  if (resume) asio::post(*state->contexts.front(), [state] { AcceptNext(state, std::chrono::milliseconds(2)); });
  runtime::NoteWorkDone();
}

// One connection. Its steps run on the thread of its io_context and chain through their
// completion handlers, each holding the connection; a request that may block is served on a
// worker thread meanwhile, with nothing pending on the socket, as a request is served before the
// next one is read.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::State* state, tcp::socket socket) : state_(state), stream_(std::move(socket)) {}
  ~Connection() { ConnectionClosed(state_); }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->IdentifyCaller();
      self->ReadHeader();
    });
  }

 private:
  // Asked once, before anything of the first request is read: the answer stays with the
  // connection. A peer the system cannot find stays unknown.
  void IdentifyCaller() {
    if (!state_->settings.identifyCallers) return;
    auto account = platform::FindPeerAccount(stream_.socket().native_handle(), state_->settings.identifyLimit);
    if (account) caller_.account = std::move(*account);
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(state_->settings.maxHeaderBytes));
    parser_->body_limit(state_->settings.maxBodyBytes);
    // The read time-out covers the whole request, headers and body, counted from its start.
    stream_.expires_after(state_->settings.readTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(const beast::error_code& ec) {
    if (ec) return RefuseBadRequest(ec);
    if (!beast::iequals(parser_->get()[http::field::expect], "100-continue")) return ReadBody();
    proceed_.emplace(http::status::continue_, parser_->get().version());
    http::async_write(stream_, *proceed_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->ReadBody();
    });
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->RefuseBadRequest(ec);
      self->Serve();
    });
  }

  // Builds the handlers' request, then serves it here or on a worker thread.
  void Serve() {
    http::request<http::string_body> message = parser_->release();
    parser_.reset();
    version_ = message.version();
    keepAlive_ = message.keep_alive();
    context_ = Context();
    context_.caller = caller_;
    Request& request = context_.request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = version_ == 10 ? "HTTP/1.0" : "HTTP/1.1";
    request.headers.reserve(static_cast<size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.body = std::move(message.body());
    if (request.target.empty() || !SplitTarget(request.target, request)) {
      return WritePlain(http::status::bad_request, "400 Bad Request");
    }
    if (state_->blocks && !state_->blocks(request)) {
      state_->serve(context_);
      return Respond();
    }
    auto self = shared_from_this();
    state_->workers->Post([self] { self->state_->serve(self->context_); },
                          [self] { asio::post(self->stream_.get_executor(), [self] { self->Respond(); }); });
  }

  void Respond() {
    if (context_.dropConnection) return;
    if (context_.response.stream) return StartStream();
    response_.emplace(static_cast<http::status>(context_.response.status), version_);
    if (!context_.response.contentType.empty()) response_->set(http::field::content_type, context_.response.contentType);
    for (const auto& [name, value] : context_.response.headers) response_->insert(name, value);
    response_->body() = std::move(context_.response.body);
    response_->keep_alive(keepAlive_);
    response_->prepare_payload();
    context_ = Context();  // an idle connection holds no request
    stream_.expires_after(state_->settings.writeTimeout);
    http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, size_t) {
      runtime::NoteWorkDone();
      if (ec || !self->response_->keep_alive()) return;
      self->response_.reset();
      // Nor the room a large request took.
      if (self->buffer_.size() == 0 && self->buffer_.capacity() > kKeptBufferBytes) self->buffer_.shrink_to_fit();
      self->ReadHeader();
    });
  }

  void RefuseBadRequest(const beast::error_code& ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      return;
    }
    if (ec == http::error::header_limit)
      return WritePlain(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit) return WritePlain(http::status::payload_too_large, "413 Request Entity Too Large");
    WritePlain(http::status::bad_request, "400 Bad Request");
  }

  // Answers in plain text and ends the connection.
  void WritePlain(http::status status, const std::string& text) {
    response_.emplace(status, 11);
    response_->set(http::field::content_type, "text/plain; charset=utf-8");
    response_->set(http::field::connection, "close");
    response_->body() = text;
    response_->prepare_payload();
    stream_.expires_after(state_->settings.writeTimeout);
    http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code, size_t) {});
  }

  // An answer that goes on after its head (see ResponseStream). From the head on, the socket is
  // used directly: a read stays pending to notice the client leaving, and each write has a timer
  // of its own, which the stream's single expiry could not give both.
  void StartStream() {
    source_ = std::move(context_.response.stream);
    // Events are few and small: a fixed send buffer, instead of one the system grows to megabytes,
    // bounds what a client that stops reading holds in the system, and lets it be noticed sooner.
    beast::error_code ignored;
    stream_.socket().set_option(asio::socket_base::send_buffer_size(kStreamSendBufferBytes), ignored);
    head_.emplace(static_cast<http::status>(context_.response.status), version_);
    if (!context_.response.contentType.empty()) head_->set(http::field::content_type, context_.response.contentType);
    for (const auto& [name, value] : context_.response.headers) head_->insert(name, value);
    // The body runs until the connection closes.
    head_->keep_alive(false);
    context_ = Context();
    stream_.expires_after(state_->settings.writeTimeout);
    http::async_write(stream_, *head_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->head_.reset();
      self->stream_.expires_never();
      if (ec) return;
      self->WatchForLeaving();
      std::weak_ptr<Connection> weak = self;
      self->source_->Start([weak, executor = self->stream_.get_executor()] {
        asio::post(executor, [weak] {
          if (auto connection = weak.lock()) connection->Pump();
        });
      });
      self->ArmKeepAlive();
      self->Pump();
    });
  }

  // The client sends nothing on a stream: whatever arrives, or its close, ends it.
  void WatchForLeaving() {
    stream_.socket().async_read_some(asio::buffer(probe_),
                                     [self = shared_from_this()](beast::error_code, size_t) { self->EndStream(); });
  }

  void Pump() {
    if (streamEnded_ || writing_) return;
    auto next = source_->Next();
    if (!next) return EndStream();
    if (!next->empty()) WriteToStream(std::move(*next));
  }

  void WriteToStream(std::string text) {
    writing_ = true;
    out_ = std::move(text);
    writeTimer_.expires_after(state_->settings.writeTimeout);
    writeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->EndStream();  // the client has stopped reading
    });
    asio::async_write(stream_.socket(), asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      self->writeTimer_.cancel();
      if (ec) return self->EndStream();
      self->out_ = std::string();
      self->ArmKeepAlive();
      self->Pump();
    });
  }

  // Something is written after each quiet interval, so that idle streams stay open through
  // whatever sits between and a client that has gone is noticed.
  void ArmKeepAlive() {
    if (streamEnded_) return;
    quietTimer_.expires_after(source_->KeepAliveEvery());
    quietTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->streamEnded_) return;
      if (self->writing_) return self->ArmKeepAlive();
      self->WriteToStream(self->source_->KeepAlive());
    });
  }

  // Ends with a reset: a client that stopped reading would otherwise keep what is unsent in the
  // system's buffers until its close times out.
  void EndStream() {
    if (streamEnded_) return;
    streamEnded_ = true;
    writeTimer_.cancel();
    quietTimer_.cancel();
    beast::error_code ignored;
    stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    stream_.socket().close(ignored);
  }

  HttpServer::State* state_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> proceed_;
  std::optional<http::response<http::string_body>> response_;
  Context context_;
  Caller caller_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  // An answer that goes on after its head.
  std::shared_ptr<ResponseStream> source_;
  std::optional<http::response<http::empty_body>> head_;
  std::string out_;
  char probe_[64];
  asio::steady_timer writeTimer_{stream_.get_executor()};
  asio::steady_timer quietTimer_{stream_.get_executor()};
  bool writing_ = false;
  bool streamEnded_ = false;
};

// The kind of an Asio error, as far as it carries the system's number.
platform::ErrorKind KindOf(const beast::error_code& ec) {
  return ec.category() == boost::system::system_category() ? platform::KindOfSystemError(ec.value())
                                                           : platform::ErrorKind::kSystem;
}

// A step of listening that failed, worded as Go's net.Listen words it, which the service prints:
// "listen tcp 127.0.0.1:17980: bind: Address already in use".
platform::Error ListenFailed(const std::string& where, const char* step, const beast::error_code& ec) {
  return platform::Error::Reason("listen tcp", where, std::string(step) + ": " + ec.message(), KindOf(ec));
}

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset;
}

// Counts the new connection in; returns whether there is room for another.
bool Admit(HttpServer::State* state) {
  std::lock_guard<std::mutex> lock(state->connectionsMutex);
  ++state->openConnections;
  if (state->openConnections < state->settings.maxConnections) return true;
  state->acceptPaused = true;
  return false;
}

void OnAccepted(HttpServer::State* state, beast::error_code ec, tcp::socket socket, std::chrono::milliseconds backoff) {
  if (ec == asio::error::operation_aborted) return;
  if (ec && IsTemporaryAcceptError(ec)) {
    // Out of descriptors or memory: wait a little, as the load may pass.
    const auto wait = std::min(backoff * 2, std::chrono::milliseconds(1000));
    state->retry.expires_after(wait);
    state->retry.async_wait([state, wait](beast::error_code) { AcceptNext(state, wait); });
    return;
  }
  if (ec) {
    state->fatal = platform::Error::Reason("accept tcp", "", ec.message(), KindOf(ec));
    state->StopAll();
    return;
  }
  // A child's copy would outlive our close. Best effort: the attacher's launch names the only
  // handles it may inherit anyway.
  (void)platform::KeepFromChildren(socket.native_handle());
  const bool room = Admit(state);
  std::make_shared<Connection>(state, std::move(socket))->Start();
  if (room) AcceptNext(state, std::chrono::milliseconds(2));
}

void AcceptNext(HttpServer::State* state, std::chrono::milliseconds backoff) {
  // The connections take turns over the I/O threads.
  auto& context = *state->contexts[state->nextContext];
  state->nextContext = (state->nextContext + 1) % state->contexts.size();
  state->acceptor.async_accept(
      context, [state, backoff](beast::error_code ec, tcp::socket socket) { OnAccepted(state, ec, std::move(socket), backoff); });
}

}  // namespace

HttpServer::HttpServer(ServerSettings settings, ServeFunction serve, BlockingPredicate blocks)
    : state_(std::make_shared<State>(settings)) {
  state_->serve = std::move(serve);
  state_->blocks = std::move(blocks);
}

HttpServer::~HttpServer() {
  // Run has returned by now. Nothing is posted from here on; work not started on the workers is
  // dropped and the work under way finishes; then the io_context's end destroys the handlers it
  // still holds, and with them the connections.
  {
    std::lock_guard<std::mutex> lock(state_->connectionsMutex);
    state_->closing = true;
  }
  state_->StopAll();
  beast::error_code ignored;
  state_->acceptor.close(ignored);
  state_->retry.cancel();
  state_->workers.reset();
}

platform::Error HttpServer::Listen() {
  const auto& s = state_->settings;
  const std::string where = s.address + ":" + std::to_string(s.port);
  if (s.port < 0 || s.port > 65535) {
    return platform::Error::Reason("listen tcp", "", "address " + std::to_string(s.port) + ": invalid port",
                                   platform::ErrorKind::kUnsupported);
  }
  beast::error_code ec;
  const auto address = asio::ip::make_address(s.address, ec);
  if (ec) return platform::Error::Reason("listen tcp", where, ec.message(), platform::ErrorKind::kUnsupported);
  const tcp::endpoint endpoint(address, static_cast<uint16_t>(s.port));
  auto& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ListenFailed(where, "socket", ec);
  // A child that inherited the listener would keep the port taken after this process ends. Best
  // effort: the attacher's launch names the only handles it may inherit anyway.
  (void)platform::KeepFromChildren(acceptor.native_handle());
  if (platform::ListenerReusesAddress()) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return ListenFailed(where, "bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenFailed(where, "listen", ec);
  return {};
}

uint16_t HttpServer::Port() const {
  beast::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

platform::Error HttpServer::Run() {
  State* state = state_.get();
  // While every connection of a thread waits for a worker (and accepting is paused) nothing is
  // pending on its io_context; the guards keep the threads from returning then.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& context : state->contexts) guards.push_back(asio::make_work_guard(*context));
  asio::post(*state->contexts.front(), [state] { AcceptNext(state, std::chrono::milliseconds(2)); });
  std::vector<std::thread> others;
  for (size_t i = 1; i < state->contexts.size(); ++i)
    others.emplace_back([context = state->contexts[i].get()] {
      platform::NameThisThread("http io");
      context->run();
    });
  state->contexts.front()->run();
  state->StopAll();  // a fatal accept error or Stop ends every thread
  for (auto& thread : others) thread.join();
  return state->fatal;
}

void HttpServer::Stop() { state_->StopAll(); }

}  // namespace api
