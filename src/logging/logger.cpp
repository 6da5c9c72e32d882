// Service log: line layout, level filter and the process-wide logger.
#include "logging/logger.h"

#include <spdlog/logger.h>

#include <atomic>
#include <ctime>

#include "logging/rotating_log_sink.h"
#include "platform/local_time.h"
#include "utils/utf8.h"

namespace logging {
namespace {

// Turns log calls into tab-separated lines and passes them to a spdlog sink and an optional tee.
// ServiceLogger::Log filters by level and joins message and fields into one payload; LineFormatter
// then puts time and level before it. MakeServiceLogger ties these together for both the service
// log and the audit log. The process-wide logger is a shared pointer read and replaced atomically.
spdlog::level::level_enum ToSpdlog(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    default:
      return spdlog::level::err;
  }
}

// "fatal" covers spdlog's remaining levels; ToSpdlog yields none of them, so LevelName cannot
// return it.
const char* SpdlogLevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "debug";
    case spdlog::level::info:
      return "info";
    case spdlog::level::warn:
      return "warn";
    case spdlog::level::err:
      return "error";
    default:
      return "fatal";
  }
}

// "yyyy-mm-dd hh:mm:ss<TAB>level<TAB>message[<TAB>fields]": the payload already carries the
// fields column, and spdlog's own level names ("warning") differ from ours.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::tm local = platform::LocalTime(std::chrono::system_clock::to_time_t(msg.time));
    char stamp[32];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    dest.append(stamp, stamp + n);
    dest.push_back('\t');
    const char* level = SpdlogLevelName(msg.level);
    dest.append(level, level + std::char_traits<char>::length(level));
    dest.push_back('\t');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Starts as a logger with neither file nor tee, so Logger() can be used before SetLogger is
// called.
std::shared_ptr<ServiceLogger> g_logger = std::make_shared<ServiceLogger>();

}  // namespace

const char* LevelName(Level level) { return SpdlogLevelName(ToSpdlog(level)); }

ServiceLogger::ServiceLogger(std::shared_ptr<spdlog::logger> file, std::shared_ptr<EntryTee> tee)
    : file_(std::move(file)), tee_(std::move(tee)) {}

void ServiceLogger::Log(Level level, const std::string& message, const std::vector<Field>& fields) const {
  // The comparison relies on Level being declared in rising order of severity.
  if (level < Level::kInfo) return;  // debug entries reach neither the file nor the tee
  if (file_) {
    // Only the message is escaped here, because RenderFields already writes control characters as
    // JSON escapes.
    const std::string line = utils::EscapeControlCharacters(message);
    const std::string payload = fields.empty() ? line : line + "\t" + RenderFields(fields);
    // Passed as a string view, not as a format text, so braces in the payload are written as they
    // stand.
    file_->log(ToSpdlog(level), spdlog::string_view_t(payload.data(), payload.size()));
  }
  // The tee gets the unescaped message and the typed fields, even when there is no file.
  if (tee_) tee_->Write(level, message, fields);
}

// Replaces any earlier tee in the new logger and leaves this one unchanged; the new one must go
// through SetLogger to become process-wide.
std::shared_ptr<ServiceLogger> ServiceLogger::WithTee(std::shared_ptr<EntryTee> tee) const {
  return std::make_shared<ServiceLogger>(file_, std::move(tee));
}

std::shared_ptr<ServiceLogger> MakeServiceLogger(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto file = std::make_shared<spdlog::logger>("service", std::move(sink));
  // Sets the layout on the sink itself, replacing the formatter it had.
  file->set_formatter(std::make_unique<LineFormatter>());
  file->set_level(spdlog::level::info);
  return std::make_shared<ServiceLogger>(file, nullptr);
}

std::shared_ptr<ServiceLogger> InitLogger(const std::string& path) {
  auto logger = MakeServiceLogger(std::make_shared<RotatingLogSink>(path));
  logger->Info("[logger] start");
  return logger;
}

std::shared_ptr<ServiceLogger> InitAuditLog(const std::string& path) {
  return MakeServiceLogger(std::make_shared<RotatingLogSink>(path));
}

std::shared_ptr<ServiceLogger> Logger() { return std::atomic_load(&g_logger); }

// The logger must not be null, since Infof and the others dereference it unchecked. Callers still
// holding the old one keep it alive.
void SetLogger(std::shared_ptr<ServiceLogger> logger) { std::atomic_store(&g_logger, std::move(logger)); }

}  // namespace logging
