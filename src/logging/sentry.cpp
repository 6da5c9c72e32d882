// A small Sentry-kind reporting client: envelopes over HTTP from one background thread.
#include "logging/sentry.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/http_post.h"
#include "platform/stack_trace.h"
#include "platform/thread_name.h"
#include "logging/console.h"
#include "json/json_text.h"
#include "utils/utc_calendar.h"
#include "utils/url.h"

namespace logging {
namespace {

constexpr size_t kMaxQueuedEvents = 100;
constexpr auto kSendTimeout = std::chrono::seconds(10);

std::string NewEventId() {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  char id[33];
  std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return id;
}

std::string Rfc3339Now() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::tm utc = utils::UtcTime(static_cast<std::time_t>(ms / 1000));
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

const char* SentryLevel(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warning";
    default:
      return "error";
  }
}

platform::Error DefaultSend(const std::string& url, const std::string& auth, const std::string& body) {
  return platform::HttpPost(url, {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth}}, body,
                            kSendTimeout);
}

// The console shows the text after "sentry.Init: ", as the service has always written it.
platform::Error InvalidDsn(const std::string& why, platform::ErrorKind kind = platform::ErrorKind::kMalformed) {
  return platform::Error::Bare(kind, "invalid DSN: " + why);
}

std::shared_ptr<SentryClient> g_client;

}  // namespace

std::string Dsn::EnvelopeUrl() const {
  return scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port + pathPrefix + "/api/" +
         projectId + "/envelope/";
}

std::string Dsn::AuthHeader() const { return "Sentry sentry_version=7, sentry_client=bramble/1.0, sentry_key=" + publicKey; }

platform::Result<Dsn> ParseDsn(const std::string& text) {
  const auto parts = utils::SplitUrl(text);
  if (!parts) return InvalidDsn("not an absolute URL");
  if (parts->scheme != "http" && parts->scheme != "https") {
    return InvalidDsn("unsupported scheme " + parts->scheme, platform::ErrorKind::kUnsupported);
  }
  if (!platform::HttpPostSupportsScheme(parts->scheme)) {
    return InvalidDsn("this build sends reports over http only", platform::ErrorKind::kUnsupported);
  }
  Dsn dsn;
  dsn.scheme = parts->scheme;
  dsn.publicKey = parts->userinfo.substr(0, parts->userinfo.find(':'));
  if (dsn.publicKey.empty()) return InvalidDsn("missing public key");
  dsn.host = parts->host;
  dsn.port = parts->port;
  std::string path = parts->path.substr(0, parts->path.find_first_of("?#"));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  dsn.projectId = path.substr(slash + 1);
  dsn.pathPrefix = path.substr(0, slash);
  if (dsn.projectId.empty()) return InvalidDsn("missing project id");
  return dsn;
}

SentryClient::SentryClient(Dsn dsn, Sender sender) : dsn_(std::move(dsn)), sender_(std::move(sender)) {
  if (!sender_) sender_ = DefaultSend;
  worker_ = std::thread([this] {
    platform::NameThisThread("error reports");
    SendLoop();
  });
}

SentryClient::~SentryClient() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void SentryClient::CaptureEvent(nlohmann::json event) {
  const std::string id = NewEventId();
  event["event_id"] = id;
  event["timestamp"] = Rfc3339Now();
  event["platform"] = "native";
  event["sdk"] = {{"name", "bramble.reporter"}, {"version", "1.0"}};
  const std::string payload = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const nlohmann::json envelopeHeader = {{"event_id", id}, {"sent_at", Rfc3339Now()}};
  const nlohmann::json itemHeader = {{"type", "event"}, {"length", payload.size()}};
  std::string envelope = envelopeHeader.dump() + "\n" + itemHeader.dump() + "\n" + payload + "\n";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= kMaxQueuedEvents) queue_.pop_front();
    queue_.push_back(std::move(envelope));
  }
  wake_.notify_one();
}

void SentryClient::CaptureException(const std::string& type, const std::string& value) {
  nlohmann::json exception = {{"type", type}, {"value", value}, {"stacktrace", StackTraceJson(1)}};
  CaptureEvent({{"level", "fatal"}, {"exception", {{"values", {exception}}}}});
}

bool SentryClient::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return drained_.wait_for(lock, timeout, [this] { return queue_.empty() && !sending_; });
}

void SentryClient::SendLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::string envelope = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lock.unlock();
    (void)sender_(dsn_.EnvelopeUrl(), dsn_.AuthHeader(), envelope);  // delivery failures cost only the event
    lock.lock();
    sending_ = false;
    if (queue_.empty()) drained_.notify_all();
  }
}

nlohmann::json StackTraceJson(int skip) {
  nlohmann::json frames = nlohmann::json::array();
  const auto stack = platform::CaptureStack(skip + 1);
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    char address[32];
    std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(*it)));
    frames.push_back({{"instruction_addr", address}});
  }
  return {{"frames", frames}};
}

void SentryTee::Write(Level level, const std::string& message, const std::vector<Field>& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (level < Level::kError) {
    if (breadcrumbs_.size() >= kMaxBreadcrumbs) breadcrumbs_.pop_front();
    breadcrumbs_.push_back({{"timestamp", Rfc3339Now()},
                            {"type", "default"},
                            {"level", SentryLevel(level)},
                            {"message", message},
                            {"data", FieldsToJson(fields)}});
    return;
  }
  nlohmann::json event = {
      {"level", SentryLevel(level)},
      {"logger", "bramble"},
      {"message", {{"formatted", message}}},
      {"tags", {{"component", "system"}}},
      {"extra", FieldsToJson(fields)},
      {"breadcrumbs", {{"values", nlohmann::json(breadcrumbs_)}}},
      {"threads", {{"values", {{{"current", true}, {"stacktrace", StackTraceJson(1)}}}}}},
  };
  client_->CaptureEvent(std::move(event));
}

std::shared_ptr<SentryClient> InitSentry(const std::string& dsnText) {
  if (dsnText.empty()) return nullptr;
  auto dsn = ParseDsn(dsnText);
  if (!dsn) {
    ConsoleLine("sentry.Init: " + dsn.Failure().Text());
    std::exit(1);
  }
  return std::make_shared<SentryClient>(std::move(*dsn));
}

std::shared_ptr<ServiceLogger> ModifyToSentryLogger(const std::shared_ptr<ServiceLogger>& logger,
                                                    const std::shared_ptr<SentryClient>& client) {
  if (!client) return logger;
  return logger->WithTee(std::make_shared<SentryTee>(client));
}

std::shared_ptr<SentryClient> ReportingClient() { return std::atomic_load(&g_client); }

void SetReportingClient(std::shared_ptr<SentryClient> client) { std::atomic_store(&g_client, std::move(client)); }

void FlushReports(std::chrono::milliseconds timeout) {
  if (auto client = ReportingClient()) client->Flush(timeout);
}

}  // namespace logging
