// A stand-in for the device operations: answers as told and records what it was asked.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "attach/device_operations.h"

namespace testing_support {

// Answers each device operation from public fields that a test sets beforehand, and logs the
// attach, detach and release calls as one line of text each. An operation succeeds while its
// failure field is kNone; another kind comes back as an error of that kind. The call is logged
// before the outcome is chosen, so a refused call still shows in Calls(). The mutex guards the
// log, but tests write the public fields without it, so set them before another thread calls in.
class FakeDeviceOperations : public attach::DeviceOperations {
 public:
  bool canCarry = true;
  platform::ErrorKind attachFailure = platform::ErrorKind::kNone;
  int attachPort = 1;
  platform::ErrorKind detachFailure = platform::ErrorKind::kNone;
  platform::ErrorKind releaseFailure = platform::ErrorKind::kNone;
  platform::ErrorKind listFailure = platform::ErrorKind::kNone;
  std::vector<attach::ImportedDevice> ports;

  bool CanCarryTraffic() override { return canCarry; }
  platform::Result<int> Attach(const std::string& host, const std::string& busid) override {
    Record("attach " + host + " " + busid);
    if (attachFailure != platform::ErrorKind::kNone) return Failure(attachFailure);
    return attachPort;
  }
  platform::Error Detach(std::optional<int> port, const std::optional<attach::BoxDevice>& release) override {
    // Port 2 with a release of host "h" and busid "1-1" is logged as "detach 2 h 1-1"; with
    // neither given the line is "detach *".
    Record("detach " + (port ? std::to_string(*port) : std::string("*")) +
           (release ? " " + release->host + " " + release->busid : std::string()));
    return detachFailure == platform::ErrorKind::kNone ? platform::Error() : Failure(detachFailure);
  }
  platform::Error Release(const attach::BoxDevice& device) override {
    Record("release " + device.host + " " + device.busid);
    return releaseFailure == platform::ErrorKind::kNone ? platform::Error() : Failure(releaseFailure);
  }
  // Leaves no line in the log, so a test that compares Calls() need not know how often the list
  // was read.
  platform::Result<std::vector<attach::ImportedDevice>> List() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listFailure != platform::ErrorKind::kNone) return Failure(listFailure);
    return ports;
  }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  static platform::Error Failure(platform::ErrorKind kind) { return platform::Error::Bare(kind, "as told"); }
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  // Mutable because the const Calls() has to lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace testing_support
