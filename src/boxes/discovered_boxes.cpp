// The table of discovered boxes and its version gate.
#include "boxes/discovered_boxes.h"

#include "utils/version_compare.h"
#include "logging/logger.h"
#include "json/values.h"

namespace boxes {

// Replaces the whole record for that address. Nothing from the earlier one is merged in, so
// callers must pass a complete record.
void DiscoveredBoxes::Store(const BoxRecord& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_[device.remoteIp] = device;
}

std::optional<BoxRecord> DiscoveredBoxes::Find(const std::string& remoteIp) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = table_.find(remoteIp);
  if (found == table_.end()) return std::nullopt;
  // The record is copied while the lock is held, so the caller's copy stays valid if Store
  // replaces the entry afterwards.
  return found->second;
}

BoxRecordMap DiscoveredBoxes::Copy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return table_;
}

BoxRecordMap SupportedBoxes(const DiscoveredBoxes& boxes) {
  BoxRecordMap gated;
  // The loop owns the copy, so moving records out of it leaves the shared table untouched.
  for (auto& [address, device] : boxes.Copy()) {
    const std::string version = json_codec::GetStringOrElse(device.pingAnswer.value_or(nullptr), "", {std::string("software")});
    // A box exactly at the minimum version is kept.
    if (utils::CompareVersion(version, kMinimumBoxVersion) >= 0) {
      gated.emplace(address, std::move(device));
    } else {
      logging::Logger()->Info("box version error", {logging::Field::Text("version", version)});
    }
  }
  return gated;
}

}  // namespace boxes
