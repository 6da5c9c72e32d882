// Device-key locks.
#include "attach/device_locks.h"

namespace attach {

std::function<void()> DeviceLocks::Lock(const std::string& key) {
  std::shared_ptr<Mutex> entry;
  {
    std::lock_guard<std::mutex> guard(mapMutex_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<Mutex>();
    entry = slot;
  }
  // Waits outside mapMutex_; waiting under it would stall IsLocked and the locking of every other
  // key.
  entry->Lock();
  // The captured pointer keeps the lock alive until it is released.
  return [entry] { entry->Unlock(); };
}

bool DeviceLocks::IsLocked(const std::string& key) const {
  std::lock_guard<std::mutex> guard(mapMutex_);
  const auto found = locks_.find(key);
  return found != locks_.end() && found->second->IsLocked();
}

}  // namespace attach
