// The HTTP transport on loopback: keep-alive, concurrency, limits, and life after a failed task.
#include "api/http_server.h"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "api/envelope.h"
#include "capture_server.h"
#include "raw_http.h"
#include "logging/sentry.h"
#include "logging/task_guard.h"

using testing_support::Exchange;
using testing_support::Get;

namespace {

// Runs a real HttpServer on loopback and talks to it over sockets. Start or StartWith listens on
// the test's thread and then serves on the runner thread, until TearDown stops the server and
// joins that thread. Get and Exchange send their requests and return the raw reply, while
// KeptConnection holds one connection open across several requests. Handlers run outside the
// test's thread, so whatever they share with a test is atomic or locked.
class ServerTest : public testing::Test {
 protected:
  void Start(api::ServeFunction serve) { StartWith(api::ServerSettings(), std::move(serve)); }
  void StartWith(api::ServerSettings settings, api::ServeFunction serve) {
    // Port 0 lets the system pick a free port, which the tests read back with server->Port(). This
    // and the read timeout replace whatever the caller passed; other settings, such as
    // maxConnections, are kept.
    settings.port = 0;
    settings.readTimeout = std::chrono::seconds(2);
    server = std::make_unique<api::HttpServer>(settings, std::move(serve));
    // Listening is finished before the runner starts, so the port is known and clients can connect
    // as soon as this returns. If it fails, ASSERT leaves only this helper and no thread is
    // started, which is why TearDown checks joinable().
    const platform::Error listened = server->Listen();
    ASSERT_FALSE(listened) << listened.Text();
    runner = std::thread([this] { ended = server->Run(); });
  }
  void TearDown() override {
    // The order matters: Stop makes Run return, the join waits for that, and only then may `ended`
    // be read and the server freed, because the runner uses both.
    if (server) server->Stop();
    if (runner.joinable()) runner.join();
    EXPECT_FALSE(ended) << ended.Text();  // Stop ends serving without a failure
    server.reset();
  }
  std::unique_ptr<api::HttpServer> server;
  std::thread runner;
  platform::Error ended;
};

// The "?" is written even without a query, so a request for /a is answered with "/a?".
void Hello(api::Context& c) { api::WriteEnvelope(c, {200, c.request.path + "?" + c.request.rawQuery, {}, {}}); }

// A keep-alive client connection that asks one request at a time.
class KeptConnection {
 public:
  explicit KeptConnection(uint16_t port) : socket_(ioc_) { socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port}); }
  void Send(const std::string& path) {
    boost::asio::write(socket_, boost::asio::buffer("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  // The next answer's body; empty when the connection ended first.
  std::string Receive() {
    boost::beast::http::response<boost::beast::http::string_body> response;
    boost::beast::error_code ec;
    boost::beast::http::read(socket_, buffer_, response, ec);
    return ec ? "" : response.body();
  }
  std::string Ask(const std::string& path) {
    Send(path);
    return Receive();
  }
  void Close() { socket_.close(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  // Kept between calls, because a read may take in bytes beyond the current answer, and those
  // belong to the next one.
  boost::beast::flat_buffer buffer_;
};

}  // namespace

TEST_F(ServerTest, AnswersWithContentTypeAndDecodedPath) {
  Start(Hello);
  // %63 is the letter c: the path reaches the handler decoded, the query as it was sent.
  const std::string reply = Get(server->Port(), "/api/%63onfig?x=1");
  // rfind with position 0 can match only at the start, so this tests how the reply begins.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(reply.find(R"({"code":200,"msg":"/api/config?x=1"})"), std::string::npos);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Start(Hello);
  // Both requests go out together, so the second is already waiting while the first is answered.
  // Its "Connection: close" ends the connection after the second answer.
  const std::string reply = Exchange(server->Port(),
                                     "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                     "GET /b HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(reply.find(R"("msg":"/a?")"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("msg":"/b?")"), std::string::npos) << reply;
}

TEST_F(ServerTest, StalledClientDoesNotHoldUpOthers) {
  Start(Hello);
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket stalled(ioc);
  stalled.connect({boost::asio::ip::make_address("127.0.0.1"), server->Port()});
  // The request breaks off inside the Host header, and the socket stays open while the other
  // client is served.
  boost::asio::write(stalled, boost::asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: 1")));
  EXPECT_NE(Get(server->Port(), "/fast").find("200 OK"), std::string::npos);
}

TEST_F(ServerTest, SlowHandlerDoesNotHoldUpOthers) {
  std::atomic<bool> release{false};
  Start([&](api::Context& c) {
    // Holds /slow until the test has its answer for /fast; a server that ran one handler at a time
    // would not get past this point.
    if (c.request.path == "/slow") {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Hello(c);
  });
  std::thread slow([&] { Get(server->Port(), "/slow"); });
  // EXPECT, not ASSERT: leaving the test here would skip the release and destroy a thread that has
  // not been joined, which ends the process.
  EXPECT_NE(Get(server->Port(), "/fast").find("200 OK"), std::string::npos);
  release = true;
  slow.join();
}

TEST_F(ServerTest, PastTheConnectionCapNewConnectionsWaitWhileOpenOnesAreServed) {
  std::mutex mutex;
  std::vector<std::string> served;
  api::ServerSettings settings;
  settings.maxConnections = 2;
  StartWith(settings, [&](api::Context& c) {
    // Two connections can call the handler from different threads, and the test reads the list as
    // well.
    std::lock_guard<std::mutex> lock(mutex);
    served.push_back(c.request.path);
    Hello(c);
  });
  KeptConnection first(server->Port());
  KeptConnection second(server->Port());
  EXPECT_EQ(first.Ask("/first"), R"({"code":200,"msg":"/first?"})");
  EXPECT_EQ(second.Ask("/second"), R"({"code":200,"msg":"/second?"})");
  // The system completes the third connection, but the server leaves it waiting.
  KeptConnection third(server->Port());
  // The request is sent while both places are taken. Its answer is read only after first.Close().
  third.Send("/third");
  EXPECT_EQ(first.Ask("/first-again"), R"({"code":200,"msg":"/first-again?"})");
  EXPECT_EQ(second.Ask("/second-again"), R"({"code":200,"msg":"/second-again?"})");
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Each Ask waits for its answer before the next is sent, so the order is fixed. /third is
    // missing although it was sent before the last two, which shows that it has not reached the
    // handler.
    EXPECT_EQ(served, (std::vector<std::string>{"/first", "/second", "/first-again", "/second-again"}));
  }
  first.Close();  // room again: the third is taken in and served
  EXPECT_EQ(third.Receive(), R"({"code":200,"msg":"/third?"})");
  EXPECT_EQ(second.Ask("/second-last"), R"({"code":200,"msg":"/second-last?"})");
}

TEST_F(ServerTest, RequestThatNeverCompletesIsCutOffByTheReadTimeout) {
  Start(Hello);
  const auto start = std::chrono::steady_clock::now();
  // The header never ends, so the fixture's read timeout of two seconds closes the connection,
  // with no error answer. The bound of 30 seconds below leaves room for a slow machine.
  const std::string reply = Exchange(server->Port(), "GET /never HTTP/1.1\r\nHost: 1");
  EXPECT_EQ(reply, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // no hang
}

TEST_F(ServerTest, OversizedHeaderGets431AndServingGoesOn) {
  Start(Hello);
  // One header of just over 1 MiB. Only the start of the reply is printed on a mismatch.
  const std::string reply = Get(server->Port(), "/big", "X-Big: " + std::string(1024 * 1024 + 10, 'a') + "\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 431", 0), 0u) << reply.substr(0, 80);
  EXPECT_NE(Get(server->Port(), "/after").find("200 OK"), std::string::npos);
}

TEST_F(ServerTest, DroppedConnectionGetsNoAnswer) {
  Start([](api::Context& c) { c.dropConnection = true; });
  EXPECT_EQ(Get(server->Port(), "/gone"), "");
}

TEST_F(ServerTest, PortInUseIsAListenError) {
  Start(Hello);
  api::ServerSettings settings;
  settings.port = server->Port();
  api::HttpServer second(settings, Hello);
  // The second server is never run; taking the port that the fixture's server holds must already
  // fail in Listen.
  const std::string error = second.Listen().Text();
  EXPECT_EQ(error.rfind("listen tcp 127.0.0.1:" + std::to_string(server->Port()) + ": bind: ", 0), 0u) << error;
  // Above 65535, the highest TCP port, so the error speaks of an invalid port and not of a failed
  // bind.
  settings.port = 70000;
  EXPECT_EQ(api::HttpServer(settings, Hello).Listen().Text(), "listen tcp: address 70000: invalid port");
}

TEST_F(ServerTest, ServiceKeepsAnsweringAfterAGuardedTaskThrows) {
  testing_support::CaptureServer reports;
  auto dsn = logging::ParseDsn("http://k@127.0.0.1:" + std::to_string(reports.Port()) + "/1");
  ASSERT_TRUE(dsn) << dsn.Failure().Text();
  // The client is set for the whole process, so it is removed again below, before the ASSERT that
  // could leave the test early.
  logging::SetReportingClient(std::make_shared<logging::SentryClient>(*dsn));
  Start(Hello);
  // An exception that left a thread's function would end the process. RunTask has to stop it, and
  // the report that arrives shows that it was passed on and not just swallowed.
  std::thread task([] { logging::RunTask("discovery", [] { throw std::logic_error("discovery broke"); }); });
  task.join();
  EXPECT_NE(Get(server->Port(), "/api/config").find("200 OK"), std::string::npos);
  const auto arrived = reports.WaitFor(1, std::chrono::seconds(10));
  logging::SetReportingClient(nullptr);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_NE(arrived[0].body.find("discovery broke"), std::string::npos);
}
