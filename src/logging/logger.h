// The service logger, its formatted-message variant, and the tee that feeds error reporting.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/format_text.h"
#include "logging/log_fields.h"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace logging {

enum class Level { kDebug, kInfo, kWarn, kError };

const char* LevelName(Level level);

// Receives every entry the service logger keeps (info and above), beside the log file.
class EntryTee {
 public:
  virtual ~EntryTee() = default;
  virtual void Write(Level level, const std::string& message, const std::vector<Field>& fields) = 0;
};

class ServiceLogger {
 public:
  // A logger whose entries go nowhere: the state before start-up builds the real one.
  ServiceLogger() = default;
  ServiceLogger(std::shared_ptr<spdlog::logger> file, std::shared_ptr<EntryTee> tee);

  void Log(Level level, const std::string& message, const std::vector<Field>& fields = {}) const;
  void Debug(const std::string& m, const std::vector<Field>& f = {}) const { Log(Level::kDebug, m, f); }
  void Info(const std::string& m, const std::vector<Field>& f = {}) const { Log(Level::kInfo, m, f); }
  void Warn(const std::string& m, const std::vector<Field>& f = {}) const { Log(Level::kWarn, m, f); }
  void Error(const std::string& m, const std::vector<Field>& f = {}) const { Log(Level::kError, m, f); }

  // The same file writer with a tee attached.
  std::shared_ptr<ServiceLogger> WithTee(std::shared_ptr<EntryTee> tee) const;

 private:
  std::shared_ptr<spdlog::logger> file_;
  std::shared_ptr<EntryTee> tee_;
};

// A service logger (info level, the service-log line layout) over any spdlog sink.
std::shared_ptr<ServiceLogger> MakeServiceLogger(std::shared_ptr<spdlog::sinks::sink> sink);

// Builds the service logger over a rotating "./logger.log" (or the given path) and logs the start
// entry through it.
std::shared_ptr<ServiceLogger> InitLogger(const std::string& path = "./logger.log");

// The audit trail of who changed what, and who was refused, over a rotating "./audit.log" beside
// the service log, in the same line layout: the service log keeps one entry per request.
std::shared_ptr<ServiceLogger> InitAuditLog(const std::string& path = "./audit.log");

// The process-wide service logger. Until start-up installs one, entries are discarded.
std::shared_ptr<ServiceLogger> Logger();
void SetLogger(std::shared_ptr<ServiceLogger> logger);

// The formatted-message logger: Go-style format texts, no fields.
template <typename... Args>
void Debugf(std::string_view format, const Args&... args) {
  Logger()->Debug(utils::FormatText(format, args...));
}
template <typename... Args>
void Infof(std::string_view format, const Args&... args) {
  Logger()->Info(utils::FormatText(format, args...));
}
template <typename... Args>
void Errorf(std::string_view format, const Args&... args) {
  Logger()->Error(utils::FormatText(format, args...));
}

}  // namespace logging
