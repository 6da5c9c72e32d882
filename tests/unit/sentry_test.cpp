// Error reporting: the DSN, the logger tee, delivery and the task guard.
#include "logging/sentry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "capture_server.h"
#include "logging/task_guard.h"

using logging::Level;
using testing_support::CaptureServer;

namespace {

// The event carried by an envelope: header line, item header line, event line.
nlohmann::json EventOf(const std::string& envelope) {
  std::istringstream in(envelope);
  std::string header, item, event;
  std::getline(in, header);
  std::getline(in, item);
  std::getline(in, event);
  EXPECT_EQ(nlohmann::json::parse(item)["type"], "event");
  EXPECT_EQ(nlohmann::json::parse(item)["length"], event.size());
  return nlohmann::json::parse(event);
}

logging::Dsn DsnFor(uint16_t port) {
  auto dsn = logging::ParseDsn("http://publickey@127.0.0.1:" + std::to_string(port) + "/42");
  EXPECT_TRUE(dsn) << dsn.Failure().Text();
  return *dsn;
}

struct RecordingSender {
  std::shared_ptr<std::vector<std::string>> bodies = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  logging::SentryClient::Sender Sender() {
    return [bodies = bodies, mutex = mutex](const std::string&, const std::string&, const std::string& body) {
      std::lock_guard<std::mutex> lock(*mutex);
      bodies->push_back(body);
      return platform::Error();
    };
  }
};

}  // namespace

TEST(Dsn, ParsesTheEndpointAndKey) {
  auto dsn = logging::ParseDsn("http://abc:old@reports.local:9000/base/path/42");
  ASSERT_TRUE(dsn) << dsn.Failure().Text();
  EXPECT_EQ(dsn->publicKey, "abc");
  EXPECT_EQ(dsn->EnvelopeUrl(), "http://reports.local:9000/base/path/api/42/envelope/");
  EXPECT_EQ(dsn->AuthHeader(), "Sentry sentry_version=7, sentry_client=bramble/1.0, sentry_key=abc");
  dsn = logging::ParseDsn("http://k@[::1]/7/");
  ASSERT_TRUE(dsn) << dsn.Failure().Text();
  EXPECT_EQ(dsn->EnvelopeUrl(), "http://[::1]:80/api/7/envelope/");
}

TEST(Dsn, MalformedDsnErrorsNeverRepeatTheKey) {
  for (const char* text : {"not a dsn", "ftp://secretkey@h/1", "http://h/1", "http://secretkey@h/", "http://secretkey@/1"}) {
    const auto dsn = logging::ParseDsn(text);
    EXPECT_FALSE(dsn) << text;
    const std::string error = dsn.Failure().Text();
    EXPECT_EQ(error.rfind("invalid DSN: ", 0), 0u) << error;
    EXPECT_EQ(error.find("secretkey"), std::string::npos) << error;
  }
}

TEST(SentryTee, ErrorEntryBecomesAnEventWithTheBreadcrumbsBeforeIt) {
  RecordingSender recorder;
  auto client = std::make_shared<logging::SentryClient>(DsnFor(1), recorder.Sender());
  logging::SentryTee tee(client);
  tee.Write(Level::kInfo, "[logger] start", {});
  tee.Write(Level::kWarn, "slow box", {logging::Field::Int("ms", 900)});
  tee.Write(Level::kError, "[http] err: bind", {logging::Field::Error("error", "in use")});
  ASSERT_TRUE(client->Flush(std::chrono::seconds(5)));
  ASSERT_EQ(recorder.bodies->size(), 1u);
  const auto event = EventOf(recorder.bodies->front());
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["message"]["formatted"], "[http] err: bind");
  EXPECT_EQ(event["tags"], (nlohmann::json{{"component", "system"}}));
  EXPECT_EQ(event["extra"]["error"], "in use");
  const auto& crumbs = event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0]["message"], "[logger] start");
  EXPECT_EQ(crumbs[1]["level"], "warning");
  EXPECT_EQ(crumbs[1]["data"]["ms"], 900);
  EXPECT_FALSE(event["threads"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
}

TEST(SentryClient, FlushGivesUpAtItsLimit) {
  std::atomic<bool> release{false};
  auto client = std::make_shared<logging::SentryClient>(DsnFor(1), [&](auto&, auto&, auto&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return platform::Error();
  });
  client->CaptureEvent({{"message", "x"}});
  EXPECT_FALSE(client->Flush(std::chrono::milliseconds(100)));
  release = true;
  EXPECT_TRUE(client->Flush(std::chrono::seconds(5)));
}

TEST(SentryClient, DeliversEnvelopesOverHttp) {
  CaptureServer server;
  auto client = std::make_shared<logging::SentryClient>(DsnFor(server.Port()));
  logging::SentryTee tee(client);
  tee.Write(Level::kInfo, "before", {});
  tee.Write(Level::kError, "it failed", {});
  ASSERT_TRUE(client->Flush(std::chrono::seconds(5)));
  const auto requests = server.WaitFor(1, std::chrono::seconds(5));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/42/envelope/");
  EXPECT_NE(requests[0].auth.find("sentry_key=publickey"), std::string::npos);
  const auto event = EventOf(requests[0].body);
  EXPECT_EQ(event["message"]["formatted"], "it failed");
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "before");
}

TEST(SentryClient, UnreachableServiceCostsOnlyTheEvent) {
  uint16_t closedPort;
  { closedPort = CaptureServer().Port(); }  // nothing listens there any more
  auto client = std::make_shared<logging::SentryClient>(DsnFor(closedPort));
  client->CaptureEvent({{"message", "lost"}});
  EXPECT_TRUE(client->Flush(std::chrono::seconds(5)));
}

TEST(TaskGuard, ThrowingTaskIsReportedAndTheCallerGoesOn) {
  RecordingSender recorder;
  auto client = std::make_shared<logging::SentryClient>(DsnFor(1), recorder.Sender());
  logging::SetReportingClient(client);
  logging::RunTask("sweep", [] { throw std::runtime_error("sweep failed"); });
  bool ranAfter = false;
  logging::RunTask("quiet", [&] { ranAfter = true; });
  ASSERT_TRUE(client->Flush(std::chrono::seconds(5)));
  logging::SetReportingClient(nullptr);
  EXPECT_TRUE(ranAfter);
  ASSERT_EQ(recorder.bodies->size(), 1u);
  const auto event = EventOf(recorder.bodies->front());
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "sweep failed");
}
