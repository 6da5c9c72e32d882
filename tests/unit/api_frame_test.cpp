// The API frame without a network: routes, envelope, middlewares and the caller check.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <system_error>

#include "api/access_guard.h"
#include "api/compatibility.h"
#include "api/envelope.h"
#include "api/router.h"
#include "test_support.h"
#include "api/http_middleware.h"

using api::Context;
using testing_support::ReadFile;
using testing_support::ScratchDir;

namespace {

// Builds a request without a network. The target is set to the path and the query stays empty, so
// a test that needs an absolute-form target or a query string sets c.request.target or
// c.request.rawQuery itself before it calls Serve.
Context ContextFor(const std::string& method, const std::string& path, api::HeaderFields headers = {}) {
  Context c;
  c.request.method = method;
  c.request.path = path;
  c.request.target = path;
  c.request.headers = std::move(headers);
  return c;
}

// Gives each test its own log file and router. Serve runs the handler and both middlewares before
// it returns, so a test can read the response and the log straight afterwards. The members must
// stay in this order: logger opens a file inside dir, so dir has to be built first, and on the way
// out router and logger go before the folder does.
class FrameTest : public testing::Test {
 protected:
  FrameTest() : logger(logging::InitLogger(dir.File("logger.log"))) {
    // The request log is registered before the recovery and so wraps it. By the time it writes its
    // line, a thrown exception has already become a status: the panic test finds the error line
    // first and then an info line with status 500. Swapping the two would break that order.
    router.Use(api::RequestLog(logger));
    router.Use(api::RecoverFromExceptions(logger, api::StackSwitch::kOn));
  }
  // Reads the whole file again on each call and splits it at newlines, so an entry with a raw line
  // break inside would count as two. Index 0 holds a line that is there before any request; the
  // first line a request causes is at index 1.
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir.File("logger.log")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  ScratchDir dir;
  std::shared_ptr<logging::ServiceLogger> logger;
  api::Router router;
};

}  // namespace

// A known path with the wrong method gets the same answer as an unknown path: 404 in plain text,
// not 405 and not a JSON envelope.
TEST_F(FrameTest, UnknownRouteAndWrongMethodAnswerPlain404) {
  router.GET("/api/attach", [](Context& c) { api::WriteEnvelope(c, {}); });
  // The first element spells out std::pair so that the list has a type to deduce; the plain braces
  // after it convert to that type.
  for (auto [method, path] : {std::pair{"GET", "/nope"}, {"POST", "/api/attach"}}) {
    Context c = ContextFor(method, path);
    router.Serve(c);
    EXPECT_EQ(c.response.status, 404);
    EXPECT_EQ(c.response.body, "404 page not found");
    EXPECT_EQ(c.response.contentType, "text/plain");
  }
}

// The route is registered without its leading slash and the request comes with one. The handler
// sets the flag only if both query values arrive, so the test fails on a route that does not match
// as well as on a query that is not split correctly.
TEST_F(FrameTest, RelativeRouteIsServedFromTheRoot) {
  bool reached = false;
  router.GET("api/force_detach", [&](Context& c) {
    reached = c.request.Query("ip") == "1.2.3.4" && c.request.Query("busid") == "1-1";
    api::WriteEnvelope(c, {});
  });
  Context c = ContextFor("GET", "/api/force_detach");
  c.request.rawQuery = "ip=1.2.3.4&busid=1-1";
  router.Serve(c);
  EXPECT_TRUE(reached);
}

TEST_F(FrameTest, EachRequestLogsOneInfoLineWithItsFields) {
  router.GET("/api/port", [](Context& c) { api::WriteEnvelope(c, {}); });
  Context c = ContextFor("GET", "/api/port");
  router.Serve(c);
  const auto lines = LogLines();
  // One line from before the request and one for the request itself. A second line per request
  // would fail here.
  ASSERT_EQ(lines.size(), 2u);
  // regex_match has to cover the whole line, so the order of the fields and the spacing are fixed
  // too. Only the date, the time and the digits of the cost may vary.
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(R"(\S+ \S+\tinfo\t/api/port\t\{"status": 200, "method": "GET", "path": "/api/port", )"
                                            R"("errors": "", "cost": \d+\.\d+\})")))
      << lines[1];
}

TEST_F(FrameTest, PanicAnswers500WithEmptyBodyAndLogsRequestAndStack) {
  // Throws a std::string, which does not derive from std::exception, so the recovery must handle
  // more than standard exceptions and still log the text.
  router.GET("/boom", [](Context&) { throw std::string("plain text panic"); });
  Context c = ContextFor("GET", "/boom", {{"Host", "127.0.0.1:1"}, {"Authorization", "Bearer secret"}});
  router.Serve(c);
  EXPECT_EQ(c.response.status, 500);
  EXPECT_EQ(c.response.body, "");
  // The connection stays usable, because this client is still there to receive the 500.
  EXPECT_FALSE(c.dropConnection);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  // The request is logged as it would look on the wire, with its line breaks escaped so that the
  // entry stays on one line. The value of Authorization is replaced by an asterisk, while Host is
  // kept.
  EXPECT_NE(lines[1].find("\terror\t[Recovery from panic]\t{\"error\": \"plain text panic\", \"request\": "
                          "\"GET /boom HTTP/1.1\\r\\nHost: 127.0.0.1:1\\r\\nAuthorization: *\\r\\n\\r\\n\", \"stack\": \""),
            std::string::npos)
      << lines[1];
  // Looks for the token anywhere in the line, the stack included, not only in the header that was
  // masked.
  EXPECT_EQ(lines[1].find("secret"), std::string::npos);
  EXPECT_NE(lines[2].find("\tinfo\t/boom\t{\"status\": 500,"), std::string::npos) << lines[2];
}

TEST_F(FrameTest, ClientGoneIsLoggedUnderThePathAndNotAnswered) {
  router.GET("/gone", [](Context&) {
    // The error code marks the client as gone. Such an exception takes another path through the
    // recovery than the one in the panic test: the connection is dropped, and the entry is logged
    // under the request path.
    throw std::system_error(std::make_error_code(std::errc::broken_pipe), "write tcp 127.0.0.1:17980");
  });
  Context c = ContextFor("GET", "/gone");
  router.Serve(c);
  EXPECT_TRUE(c.dropConnection);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("\terror\t/gone\t{\"error\": \"write tcp"), std::string::npos) << lines[1];
  // The fixture switches stacks on, yet a client that left gets none.
  EXPECT_EQ(lines[1].find("stack"), std::string::npos);
  // The recovery also hands the error to the request log, which numbers it. The expected text
  // stops after the colon because std::system_error appends the system's own wording for the code,
  // which differs between platforms.
  EXPECT_NE(lines[2].find("\"errors\": \"Error #01: write tcp 127.0.0.1:17980: "), std::string::npos) << lines[2];
}

TEST_F(FrameTest, ForeignCallersAreRefusedWith403) {
  // Origins are compared with this port, so it must be set before the requests: with 17980, an
  // origin on 17981 is foreign. The fixture registers no caller check; the router applies it by
  // itself.
  router.SetOwnPort(17980);
  // Attaching and detaching are GET routes that change state. The method alone therefore cannot
  // tell a harmless read from a change, which is why the table below tries typed navigations on
  // each of them.
  for (const char* path : {"/api/config", "/api/box_list", "/api/port", "/api/attach", "/api/detach", "/api/force_detach"}) {
    router.GET(path, [](Context& c) { api::WriteEnvelope(c, {}); });
  }
  for (const char* path : {"/api/config", "/api/add_ip", "/api/del_ip", "/api/set_device_auto"}) {
    router.POST(path, [](Context& c) { api::WriteEnvelope(c, {}); });
  }
  for (const char* path : {"/", "/console/app.js"}) {
    router.GET(path, [](Context& c) { c.Write(200, "text/html; charset=utf-8", "page"); });
  }
  struct Case {
    const char* method;
    const char* path;
    api::HeaderFields headers;
    int status;
  };
  // What a browser sends for an address the user typed: no site started the request, and the
  // result replaces the document.
  const api::HeaderFields typed = {
      {"Host", "127.0.0.1:17980"}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  // What a browser sends when a script on the service's own page calls it: the same origin, and no
  // document as the destination.
  const api::HeaderFields ownPage = {{"Host", "127.0.0.1:17980"},
                                     {"Origin", "http://127.0.0.1:17980"},
                                     {"Sec-Fetch-Site", "same-origin"},
                                     {"Sec-Fetch-Mode", "cors"},
                                     {"Sec-Fetch-Dest", "empty"}};
  // The first rows vary Host alone. A missing Host passes, but an empty one does not; the port is
  // not compared, and any 127.x.x.x address counts as loopback. Two Host fields are refused even
  // when they are equal, so HeaderFields must keep duplicates. Further down, a typed /nope gives
  // 403 while /console/nope.js gives 404: the check comes before the route lookup and lets
  // navigations through only for certain paths.
  const Case cases[] = {
      {"GET", "/api/config", {}, 200},
      {"GET", "/api/config", {{"Host", "127.0.0.1:17980"}}, 200},
      {"GET", "/api/config", {{"Host", "localhost"}}, 200},
      {"GET", "/api/config", {{"host", "LOCALHOST:80"}}, 200},
      {"GET", "/api/config", {{"Host", "[::1]:17980"}}, 200},
      {"GET", "/api/config", {{"Host", "127.9.8.7"}}, 200},
      {"GET", "/api/config", {{"Host", "evil.example:17980"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1.evil.example"}}, 403},
      {"GET", "/api/config", {{"Host", "localhost.evil.example"}}, 403},
      {"GET", "/api/config", {{"Host", "128.0.0.1"}}, 403},
      {"GET", "/api/config", {{"Host", ""}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Host", "127.0.0.1"}}, 403},
      // Only the service's own origin, exactly as a browser writes it.
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1:17980"}}, 200},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Origin", "http://localhost:17980"}}, 200},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Origin", "http://localhost:3000"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1:17981"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.2:17980"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Origin", "http://[::1]:17980"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Origin", "https://127.0.0.1:17980"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1:17980/"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1:179800"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Origin", "http://evil.example"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Origin", "null"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Origin", ""}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1@evil.example"}}, 403},
      {"GET",
       "/api/config",
       {{"Host", "127.0.0.1"}, {"Origin", "http://localhost:17980"}, {"Origin", "http://evil.example"}},
       403},
      // Sec-Fetch-Site: the service's own pages and addresses the user opened.
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "none"}}, 200},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", ""}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Origin", "https://127.0.0.1:8443"}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "same-site"}}, 403},
      // A protocol upgrade, whatever else the request carries.
      {"GET",
       "/api/attach",
       {{"Host", "127.0.0.1"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Origin", "http://127.0.0.2:8000"}},
       403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Upgrade", "websocket"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"upgrade", "h2c"}}, 403},
      {"GET", "/api/config", {{"Host", "127.0.0.1"}, {"Upgrade", ""}}, 403},
      // A typed address, a bookmark or a redirected link may read but not change anything.
      {"GET", "/api/config", typed, 200},
      {"GET", "/api/box_list", typed, 200},
      {"GET", "/api/port", typed, 200},
      {"GET", "/api/attach", typed, 403},
      {"GET", "/api/detach", typed, 403},
      {"GET", "/api/force_detach", typed, 403},
      {"POST", "/api/config", typed, 403},
      {"POST", "/api/add_ip", typed, 403},
      {"POST", "/api/del_ip", typed, 403},
      {"POST", "/api/set_device_auto", typed, 403},
      {"GET", "/nope", typed, 403},
      {"GET", "/api/attach", {{"Host", "127.0.0.1"}, {"Sec-Fetch-Mode", "navigate"}}, 403},
      {"GET", "/api/attach", {{"Host", "127.0.0.1"}, {"Sec-Fetch-Dest", "document"}}, 403},
      {"GET", "/api/attach", {{"Host", "127.0.0.1"}, {"Sec-Fetch-Dest", "iframe"}}, 403},
      {"GET", "/api/attach", {{"Host", "127.0.0.1"}, {"Sec-Fetch-Dest", "frame"}}, 403},
      {"GET", "/api/attach", {{"Host", "127.0.0.1"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Mode", "navigate"}}, 403},
      {"POST", "/api/config", {{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Dest", "iframe"}}, 403},
      // The console opens from a typed address; a navigation that another site starts is refused.
      {"GET", "/", typed, 200},
      {"GET", "/console/app.js", typed, 200},
      {"GET", "/console/nope.js", typed, 404},
      {"GET", "/consolex", typed, 403},
      {"POST", "/", typed, 403},
      {"GET", "/", {{"Host", "127.0.0.1:17980"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, 403},
      {"GET", "/", {{"Host", "127.0.0.1:17980"}, {"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Dest", "iframe"}}, 403},
      {"GET", "/", {{"Host", "evil.example"}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}}, 403},
      {"GET", "/console/app.js", {{"Host", "127.0.0.1:17980"}, {"Origin", "http://127.0.0.2:8000"}}, 403},
      {"GET", "/console/app.js", ownPage, 200},
      // The service's own page may use every endpoint.
      {"GET", "/api/attach", ownPage, 200},
      {"POST", "/api/config", ownPage, 200},
      {"POST", "/api/add_ip", ownPage, 200},
  };
  for (const auto& tc : cases) {
    Context c = ContextFor(tc.method, tc.path, tc.headers);
    router.Serve(c);
    // Collects the headers only for the failure message, since many rows share one method and
    // path.
    std::string headers;
    for (const auto& [name, value] : tc.headers) headers += name + ": " + value + "; ";
    ASSERT_EQ(c.response.status, tc.status) << tc.method << " " << tc.path << " " << headers;
    if (tc.status == 403) {
      EXPECT_EQ(c.response.contentType, api::kJsonContentType);
      // rfind with position 0 tests for a prefix. The reason after "forbidden: " depends on the
      // row and is left open.
      EXPECT_EQ(c.response.body.rfind("{\"code\":403,\"msg\":\"forbidden: ", 0), 0u) << c.response.body;
    }
  }
}

// A browser leaves the port out of an origin when it is the default for the scheme. With port 80
// the bare address is therefore accepted and ":80" refused. With port 0 no origin in the table
// matches, not even one that says ":0".
TEST(AccessGuard, OwnOriginFollowsTheListeningPort) {
  const struct {
    uint16_t ownPort;
    const char* origin;
    bool accepted;
  } cases[] = {
      {80, "http://127.0.0.1", true},        {80, "http://localhost", true},          {80, "http://127.0.0.1:80", false},
      {8080, "http://localhost:8080", true}, {8080, "http://localhost:17980", false}, {0, "http://127.0.0.1:0", false},
      {0, "http://127.0.0.1", false},
  };
  for (const auto& tc : cases) {
    api::Request request;
    request.method = "GET";
    request.path = "/api/config";
    request.headers = {{"Host", "127.0.0.1"}, {"Origin", tc.origin}};
    // An empty reason means the caller is accepted. Host is a plain loopback address in each row,
    // so the origin alone decides.
    EXPECT_EQ(api::ForeignCallerReason(request, tc.ownPort).empty(), tc.accepted) << tc.ownPort << " " << tc.origin;
  }
}

// The code and message of a fresh envelope are already 200 and "success". dataJson is inserted as
// ready JSON, so "[]" comes out as an array and not as a string.
TEST(Envelope, MembersInAlphabeticalOrder) {
  api::Envelope e;
  e.dataJson = "[]";
  e.result = 0;
  EXPECT_EQ(api::RenderEnvelope(e), R"({"code":200,"data":[],"msg":"success","result":0})");
  // Members without a value are left out instead of written as null, and angle brackets in the
  // message are escaped.
  api::Envelope failure{502, "<x>", std::nullopt, std::nullopt};
  EXPECT_EQ(api::RenderEnvelope(failure), R"({"code":502,"msg":"\u003cx\u003e"})");
}

// Results without an entry of their own share code 100 and carry their number in the message. The
// 2 shows that this also holds between known values, and -1 that it holds for negative ones.
TEST(Envelope, ErrWrapperTable) {
  const std::tuple<int, int, std::string> cases[] = {
      {0, 200, "success"},
      {1, 502, "发生意外错误"},
      {3, 500, "网络连接失败"},
      {4, 501, "软件版本与云盒支持版本不一致"},
      {2, 100, "发生未知错误，错误码: 2"},
      {-1, 100, "发生未知错误，错误码: -1"},
      {1003, 100, "发生未知错误，错误码: 1003"},
  };
  for (const auto& [result, code, msg] : cases) {
    EXPECT_EQ(api::ErrWrapper(result), std::make_pair(code, msg)) << result;
  }
}

// Path and Host are the same acceptable values in each case, so only the host inside the target
// decides. In the last one, the part before the @ is user information and the real host is
// evil.example.
TEST_F(FrameTest, AbsoluteFormTargetMustNameALoopbackHost) {
  router.GET("/api/config", [](Context& c) { api::WriteEnvelope(c, {}); });
  for (auto [target, status] : {std::pair{"http://127.0.0.1:17980/api/config", 200},
                                {"http://evil.example/api/config", 403},
                                {"http://127.0.0.1@evil.example/api/config", 403}}) {
    Context c = ContextFor("GET", "/api/config", {{"Host", "127.0.0.1"}});
    c.request.target = target;
    router.Serve(c);
    EXPECT_EQ(c.response.status, status) << target;
  }
}

// If the newline were written raw, LogLines would return a third line that looks like a genuine
// error entry. The tabs must be escaped as well, since they separate the fields of a line.
TEST_F(FrameTest, ControlCharactersInAPathCannotForgeLogLines) {
  Context c = ContextFor("GET", "/x\n2020-01-01 00:00:00\terror\tforged");
  router.Serve(c);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("\tinfo\t/x\\n2020-01-01 00:00:00\\terror\\tforged\t{"), std::string::npos) << lines[1];
}
