// The process-wide configuration record, its file, and the guard that makes each change and its
// save one step for other threads.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "config/service_config.h"
#include "platform/error.h"

namespace config {

// Paths are UTF-8. Loads the file at path, creating it with the default record when it cannot be found. Returns
// the record, or the failure, whose text names what failed (the caller ends the process then).
platform::Result<ServiceConfig> LoadOrCreateConfig(const std::string& path);

// Writes the whole record to path. The bytes go to a temporary file in the same folder that then
// replaces the old file, so that a crash or a full disk never leaves a truncated file that would
// stop every later start. Prints the failure on standard output and returns false.
bool SaveConfig(const std::string& path, const ServiceConfig& record);

class ConfigStore {
 public:
  ConfigStore(std::string path, ServiceConfig record) : path_(std::move(path)), record_(std::move(record)) {}

  ServiceConfig Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
  }

  // Runs change on a copy of the record. When it returns true the copy becomes the record and is
  // saved, and the saved record is returned; when it returns false nothing changes. Readers and
  // other changes see either the old record or the new one, never a half-done change.
  std::optional<ServiceConfig> Update(const std::function<bool(ServiceConfig&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    ServiceConfig next = record_;
    if (!change(next)) return std::nullopt;
    record_ = std::move(next);
    SaveConfig(path_, record_);  // a failed save is reported by SaveConfig and otherwise ignored
    return record_;
  }

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  mutable std::mutex mutex_;
  ServiceConfig record_;
};

}  // namespace config
