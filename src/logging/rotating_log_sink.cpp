// Size-based rotation of the service log.
#include "logging/rotating_log_sink.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "utils/utc_calendar.h"

namespace fs = std::filesystem;

namespace logging {
namespace {

// Appends formatted lines to a log file and moves the file aside before a line would take it past
// maxBytes. The file is opened by the first entry, not by the constructor, and size_ then tracks
// its length. Each rotation also prunes backups by count and by the age read from their names.
// spdlog's base_sink holds its mutex around sink_it_ and flush_, so the helpers take no lock.
constexpr const char* kStampFormat = "%04d-%02d-%02dT%02d-%02d-%02d.%03d";
// Length of a stamp such as 2024-01-02T03-04-05.678; it must change together with kStampFormat.
constexpr size_t kStampLength = 23;

// The time a backup name's stamp stands for, read back by calendar arithmetic: timegm is not portable.
std::optional<std::chrono::system_clock::time_point> ParseStamp(const std::string& stamp) {
  int y, mo, d, h, mi, s, ms;
  char tail;
  // Seven conversions mean that nothing was left for tail. "2024-1-02T03-04-05.6789" also has 23
  // characters, but its final 9 lands in tail and it is rejected.
  if (stamp.size() != kStampLength ||
      std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms, &tail) != 7) {
    return std::nullopt;
  }
  const int64_t days = utils::DaysSince1970(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const auto since = std::chrono::hours(days * 24) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) +
                     std::chrono::milliseconds(ms);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

struct Backup {
  fs::path path;
  std::chrono::system_clock::time_point when;
};

}  // namespace

RotatingLogSink::RotatingLogSink(std::string path, RotationPolicy policy, Clock clock)
    : path_(std::move(path)), policy_(policy), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  const fs::path p(path_);
  // "./logger.log" splits into "./logger" and ".log", so the stamp can go between them.
  ext_ = p.extension().string();
  base_ = path_.substr(0, path_.size() - ext_.size());
}

RotatingLogSink::~RotatingLogSink() {
  if (file_) std::fclose(file_);
}

std::string RotatingLogSink::BackupName(std::chrono::system_clock::time_point when) const {
  // 1500 ms after the epoch gives the stamp 1970-01-01T00-00-01.500.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::tm utc = utils::UtcTime(static_cast<std::time_t>(ms / 1000));
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, kStampFormat, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                utc.tm_sec, static_cast<int>(ms % 1000));
  return base_ + "-" + stamp + ext_;
}

bool RotatingLogSink::OpenForWrite(size_t incoming) {
  std::error_code ec;
  const auto existing = fs::file_size(path_, ec);
  // A log left by an earlier run counts towards the limit, so it may be rotated before its first
  // new line.
  if (!ec && existing > 0 && existing + incoming > policy_.maxBytes) {
    Rotate();
    return file_ != nullptr;
  }
  file_ = platform::OpenPrivateFile(path_, platform::OpenMode::kAppend);
  size_ = ec ? 0 : static_cast<size_t>(existing);
  return file_ != nullptr;
}

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (!file_ && !OpenForWrite(line.size())) return;  // the entry is lost; the service carries on
  // A line longer than maxBytes still goes into an empty file, as rotating first would gain
  // nothing.
  if (size_ > 0 && size_ + line.size() > policy_.maxBytes) {
    Rotate();
    if (!file_) return;
  }
  const size_t written = std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
  size_ += written;
}

void RotatingLogSink::flush_() {
  if (file_) std::fflush(file_);
}

void RotatingLogSink::Rotate() {
  if (file_) {
    // Closed before the rename, because some platforms refuse to rename an open file.
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ec;
  fs::rename(path_, BackupName(clock_()), ec);
  // If the rename failed, the old entries are still at path_, and truncating would lose them.
  file_ = platform::OpenPrivateFile(path_, ec ? platform::OpenMode::kAppend : platform::OpenMode::kTruncate);
  size_ = 0;
  // Taking the real size makes the next entry try the rotation again.
  if (file_ && ec) size_ = static_cast<size_t>(fs::file_size(path_, ec));
  RemoveOldBackups();
}

void RotatingLogSink::RemoveOldBackups() {
  const fs::path logPath(path_);
  fs::path dir = logPath.parent_path();
  // A bare file name has no parent, and the iterator needs a directory to list.
  if (dir.empty()) dir = ".";
  const std::string prefix = fs::path(base_).filename().string() + "-";
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Length, prefix and extension must all fit, so other files in the directory are left alone.
    if (name.size() != prefix.size() + kStampLength + ext_.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - ext_.size(), ext_.size(), ext_) != 0) {
      continue;
    }
    if (auto when = ParseStamp(name.substr(prefix.size(), kStampLength))) backups.push_back({entry.path(), *when});
  }
  // Newest first, so with maxBackups at 3 the indexes 0 to 2 stay unless they are older than
  // maxAge.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.when > b.when; });
  const auto cutoff = clock_() - policy_.maxAge;
  for (size_t i = 0; i < backups.size(); ++i) {
    if (i >= policy_.maxBackups || backups[i].when < cutoff) fs::remove(backups[i].path, ec);
  }
}

}  // namespace logging
