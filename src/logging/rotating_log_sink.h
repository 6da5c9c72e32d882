// A spdlog sink that writes the service log and rotates it by size, keeping a few dated copies.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace logging {

struct RotationPolicy {
  size_t maxBytes = 1024 * 1024;
  size_t maxBackups = 3;
  std::chrono::hours maxAge{72};
};

// Rotated copies are named "<base>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext>" beside the log, a form no
// stock spdlog sink produces, so the rotation is our own. Every line is flushed as it is written
// so that a user tailing the file sees it at once.
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit RotatingLogSink(std::string path, RotationPolicy policy = {}, Clock clock = nullptr);
  ~RotatingLogSink() override;

  // Name a rotated copy gets at the given time.
  std::string BackupName(std::chrono::system_clock::time_point when) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool OpenForWrite(size_t incoming);
  void Rotate();
  void RemoveOldBackups();

  std::string path_;
  std::string base_;  // path without its extension
  std::string ext_;
  RotationPolicy policy_;
  Clock clock_;
  std::FILE* file_ = nullptr;
  size_t size_ = 0;
};

}  // namespace logging
