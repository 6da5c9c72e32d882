// Error reporting to a Sentry-kind service: DSN, a small background client, and the logger tee.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "logging/logger.h"
#include "platform/error.h"

namespace logging {

struct Dsn {
  std::string scheme;
  std::string publicKey;  // a secret: never logged
  std::string host;
  std::string port;
  std::string pathPrefix;  // path before the project id, without a trailing slash
  std::string projectId;

  std::string EnvelopeUrl() const;
  std::string AuthHeader() const;
};

// Parses "scheme://publickey[:secret]@host[:port][/prefix]/project". The failure's text ("invalid
// DSN: missing public key") never repeats the DSN, which carries the key.
platform::Result<Dsn> ParseDsn(const std::string& text);

// Sends events as envelopes on a background thread. Capturing never blocks on the network.
class SentryClient {
 public:
  // Delivers one envelope; a failure costs only that event.
  using Sender = std::function<platform::Error(const std::string& url, const std::string& auth, const std::string& body)>;

  explicit SentryClient(Dsn dsn, Sender sender = nullptr);
  ~SentryClient();
  SentryClient(const SentryClient&) = delete;
  SentryClient& operator=(const SentryClient&) = delete;

  // Completes the event (id, time, platform, sdk) and queues it; the oldest queued event is dropped
  // when the queue is full.
  void CaptureEvent(nlohmann::json event);
  // An event for a caught exception, with the type, text and the calling thread's stack.
  void CaptureException(const std::string& type, const std::string& value);
  // Waits until every queued event has been sent (or failed), at most timeout. True when drained.
  bool Flush(std::chrono::milliseconds timeout);

 private:
  void SendLoop();

  Dsn dsn_;
  Sender sender_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

// Stack of the calling thread in the form events carry it (outermost frame first).
nlohmann::json StackTraceJson(int skip);

// The tee of the service logger: info and warn entries become breadcrumbs of the logger's own
// scope, error entries become events that carry those breadcrumbs and the tag component=system.
class SentryTee final : public EntryTee {
 public:
  explicit SentryTee(std::shared_ptr<SentryClient> client) : client_(std::move(client)) {}
  void Write(Level level, const std::string& message, const std::vector<Field>& fields) override;

 private:
  static constexpr size_t kMaxBreadcrumbs = 100;
  std::shared_ptr<SentryClient> client_;
  std::mutex mutex_;
  std::deque<nlohmann::json> breadcrumbs_;
};

// Starts the client from a DSN (the program reads SENTRY_DSN). Without one, returns null and the
// service runs without reporting. A malformed DSN writes a console line and ends the process with
// status 1.
std::shared_ptr<SentryClient> InitSentry(const std::string& dsn);

// The service logger with the reporting tee attached; the logger itself when there is no client.
std::shared_ptr<ServiceLogger> ModifyToSentryLogger(const std::shared_ptr<ServiceLogger>& logger,
                                                    const std::shared_ptr<SentryClient>& client);

// The process-wide client used by the task guard; null when reporting is off.
std::shared_ptr<SentryClient> ReportingClient();
void SetReportingClient(std::shared_ptr<SentryClient> client);

// Flushes the process-wide client, if any, waiting at most timeout.
void FlushReports(std::chrono::milliseconds timeout);

}  // namespace logging
