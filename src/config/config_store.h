// The process-wide configuration record, its file, and the guard that makes each change one step
// for other threads while the file is written beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/service_config.h"
#include "platform/error.h"

namespace config {

// Paths are UTF-8. Loads the file at path, creating it with the default record when it cannot be found. Returns
// the record, or the failure, whose text names what failed (the caller ends the process then).
platform::Result<ServiceConfig> LoadOrCreateConfig(const std::string& path);

// Writes the whole record to path. The bytes go to a temporary file in the same folder that then
// replaces the old file, so that a crash or a full disk never leaves a truncated file that would
// stop every later start. A record that cannot be encoded fails as kMalformed with the encoder's
// message; a failed write is the file replacement's own failure, naming the call and the file.
platform::Error SaveConfig(const std::string& path, const ServiceConfig& record);

// How a change through ConfigStore::Update ended.
enum class ChangeOutcome {
  kSaved,      // the record changed and the file holds it, or a newer record
  kUnchanged,  // the change declined: record and file are as they were
  kNotSaved,   // the record changed, but the file could not be written and still holds an older one
};

struct ChangeResult {
  ChangeOutcome outcome = ChangeOutcome::kUnchanged;
  // The record as this change left it; for kUnchanged, the record as it stood.
  ServiceConfig record;
  // Why the file lags; set for kNotSaved only.
  platform::Error saveFailure;

  bool Changed() const { return outcome != ChangeOutcome::kUnchanged; }
};

class ConfigStore {
 public:
  // Writes a record to the file at a path; tests put a saver of their own in its place.
  using Saver = std::function<platform::Error(const std::string& path, const ServiceConfig& record)>;

  ConfigStore(std::string path, ServiceConfig record, Saver saver = SaveConfig);

  // The current record. Never waits for the file: no lock it takes is held while the file is
  // written.
  ServiceConfig Snapshot() const;

  // Runs change on a copy of the record. When it returns false nothing changes. When it returns
  // true the copy becomes the record at once, for every reader, and then the file is written;
  // Update returns once the file holds this record or a newer one, or once the write failed.
  // Readers and other changes see either the old record or the new one, never a half-done
  // change. A failed write keeps the change in memory, since readers may already have acted on
  // it and later changes build on it; it is logged at error level, and the next save that
  // succeeds writes it too. change must not call back into the store.
  ChangeResult Update(const std::function<bool(ServiceConfig&)>& change);

  const std::string& Path() const { return path_; }

 private:
  // Makes the file hold the record of generation or a newer one: writes the newest record unless
  // a write of it or of a later one has succeeded already.
  platform::Error SaveThrough(uint64_t generation);

  const std::string path_;
  const Saver saver_;

  // Guards record_ and generation_; never held across a write.
  mutable std::mutex recordMutex_;
  std::shared_ptr<const ServiceConfig> record_;
  uint64_t generation_ = 0;  // changes made since the record was loaded

  // One write at a time, each of the newest record, so that a later record is never overwritten by
  // an earlier one. Taken before recordMutex_, never after it.
  std::mutex saveMutex_;
  uint64_t savedGeneration_ = 0;  // the generation the file holds; guarded by saveMutex_
};

}  // namespace config
