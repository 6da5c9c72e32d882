// Keeps the devices that the user wants attached: notices when one is lost, unplugs its dead port
// and attaches it again until it is back or no longer wanted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "attach/attacher_ended.h"
#include "attach/device_operations.h"
#include "platform/error.h"

namespace reconnect {

using Clock = std::chrono::steady_clock;

enum class State { kAttached, kWaiting };

// How the keeper words what it shows and logs, as the API words the same outcomes: why an attempt
// failed (GET /api/reconnect's lastError), and the number of a failed unplug for its log line.
struct Wording {
  std::function<std::string(const platform::Error& failure, const std::string& busid)> attemptFailure;
  std::function<int(const platform::Error& failure)> unplugFailure;
};

// One wanted device as GET /api/reconnect shows it.
struct WantedDevice {
  std::string key;
  State state = State::kWaiting;
  int attempts = 0;                        // since the device was last attached
  std::string lastError;                   // empty once attached
  std::optional<int64_t> nextAttemptInMs;  // waiting only
};

// How long to wait before the next attempt, after `failed` failed attempts in a row: 1, 2, 4, 8 and
// 16 s, then 30 s. A standing refusal (in use elsewhere, no such bus id, no driver, no free port)
// will not change soon, so it waits 30 s at once.
std::chrono::seconds RetryDelay(int failed, bool standingRefusal);

// Why the data path ended, from the attacher's exit status; empty for 0, the driver side ending
// it, which is a detach and not a loss.
std::string LossReason(int status);

class Keeper {
 public:
  Keeper(attach::DeviceState& devices, Wording wording);
  // Stops, and waits for the work under way.
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // The device is wanted from now on, after an attach made elsewhere that failed so (or worked,
  // for no failure): attached when it worked, otherwise waiting for its next attempt.
  void Want(const std::string& host, const std::string& busid, const platform::Error& failure,
            Clock::time_point now = Clock::now());
  // The device is no longer wanted: no attempt starts for it from now on.
  void Unwant(const std::string& host, const std::string& busid);

  // An attacher ended. For a wanted device, a status other than 0 is a loss: its dead port is
  // unplugged and attempts begin.
  void AttacherEnded(const attach::AttacherEnded& ended, Clock::time_point now = Clock::now());
  // Discovery heard from the box at host: a device of it that is waiting because the box could not
  // be reached is tried at once.
  void BoxSeen(const std::string& host, Clock::time_point now = Clock::now());
  // After the system resumed: every waiting device is tried at once, and every attached one is
  // looked for among the driver's ports (lost when it is not there).
  void CheckAll(Clock::time_point now = Clock::now());

  // The wanted devices in key order.
  std::vector<WantedDevice> Snapshot(Clock::time_point now = Clock::now()) const;

  // From now on, hands the work that is due to the short-job pool, one piece per device at a time,
  // on deadlines of the reconnect io thread (runtime/executor.h), until Stop. A started keeper
  // lives as long as the process.
  void Start();
  void Stop();
  // Does the work due at now on the calling thread, one piece after the other.
  void RunDue(Clock::time_point now);

 private:
  struct Entry {
    std::string host;
    std::string busid;
    State state = State::kWaiting;
    int attempts = 0;
    std::string lastError;
    bool standingRefusal = false;
    bool unreachable = false;  // the last failure was not hearing from the box
    Clock::time_point nextAttempt{};
    std::optional<int> port;     // where it is attached, once seen in the driver's list
    std::vector<int> deadPorts;  // to unplug before anything else
    bool verify = false;         // attached: to be looked for among the driver's ports
    bool busy = false;           // a piece of work for it is under way
    uint64_t generation = 0;     // changes whenever the user's intent does
  };
  // One piece of work for one device.
  struct Job {
    std::string key;
    bool attemptDue = false;
  };
  // What the work found and did.
  struct Result {
    bool gone = false;                       // an attached device's port was not there
    std::optional<platform::Error> attempt;  // no failure: the device is attached (found there counts)
    bool attachedHere = false;
    std::optional<int> port;
  };

  bool Due(const Entry& entry, Clock::time_point now) const;
  std::vector<Job> TakeDue(Clock::time_point now);
  std::optional<Clock::time_point> NextDeadline() const;
  bool Start(const Job& job);
  void Requeue(const Job& job);
  void Work(const Job& job, std::optional<Clock::time_point> fixedNow);
  void Finish(const std::string& key, uint64_t generation, const Result& result, Clock::time_point now);
  // The entry's state after an attach that worked, or one more that failed with outcome.
  static void MarkAttached(Entry& entry);
  void MarkFailed(Entry& entry, const platform::Error& failure, Clock::time_point now) const;
  void MarkLost(Entry& entry, const std::string& reason, Clock::time_point now);
  // Publishes the entry's state, attempts and last error (null entry: no longer wanted) for the
  // event stream.
  static void Tell(const std::string& key, const Entry* entry);

  // Wakes the waiters for the work under way and, once started, has the due work handed out.
  void Changed();
  // Hands out the due work and sets the deadline of the next; on the reconnect io thread.
  void Dispatch();

  struct Deadline;
  attach::DeviceState& devices_;
  const Wording wording_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<Deadline> deadline_;  // once started
  std::map<std::string, Entry> wanted_;
  uint64_t generations_ = 0;
  int working_ = 0;  // pieces of work under way
  bool stopping_ = false;
};

}  // namespace reconnect
