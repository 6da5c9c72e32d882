// One lock per device key, so that operations on one device never run twice at once, and a busy
// test that answers at once instead of waiting.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace attach {

// A lock with a count of the callers that hold it or wait for it.
class Mutex {
 public:
  void Lock() {
    status_.fetch_add(1);
    in_.lock();
  }
  void Unlock() {
    status_.fetch_sub(1);
    in_.unlock();
  }
  bool TryLock() {
    if (!in_.try_lock()) return false;
    status_.fetch_add(1);
    return true;
  }
  // Taken while anyone holds the lock or waits for it.
  bool IsLocked() const { return status_.load() >= 1; }

 private:
  std::mutex in_;
  std::atomic<int32_t> status_{0};
};

class DeviceLocks {
 public:
  // Finds or creates the key's lock and waits for it. The returned function releases it; call it
  // once, after the answer has been written, however the operation ended.
  std::function<void()> Lock(const std::string& key);

  // Whether the key's lock is held; never creates an entry and never waits.
  bool IsLocked(const std::string& key) const;

 private:
  mutable std::mutex mapMutex_;
  std::map<std::string, std::shared_ptr<Mutex>> locks_;  // entries are never removed
};

// Runs the release function when the scope ends, a thrown exception included.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(std::function<void()> release) : release_(std::move(release)) {}
  ~ReleaseOnExit() { release_(); }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  std::function<void()> release_;
};

}  // namespace attach
