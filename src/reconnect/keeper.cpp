// The keeper of wanted devices: their intent, losses, unplugging and attempts.
#include "reconnect/keeper.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <exception>
#include <utility>

#include "events/local_events.h"
#include "logging/logger.h"
#include "logging/task_guard.h"
#include "platform/attacher_status.h"
#include "runtime/executor.h"

namespace reconnect {
namespace {

// Keeps the wanted devices in one map under mutex_ and brings lost ones back. A call that changes
// an entry ends in Changed, which, once the keeper is started, posts Dispatch to the reconnect io
// thread. Dispatch marks the due entries busy, posts a job for each to the short-job pool and sets
// a timer for the next attempt. A job runs Work, which talks to the driver and the box without
// holding mutex_, and Finish then writes the outcome back under it. RunDue does the same work on
// the caller's thread.
constexpr std::chrono::seconds kLongestWait{30};
// How soon work that the full pool refused is offered again.
constexpr std::chrono::seconds kPoolFullRetry{1};
constexpr const char* kGoneAfterResume = "the port was gone when the system resumed";

// The ports the controller lists for the device; none when the list cannot be read.
std::vector<int> ListedPortsOf(attach::DeviceOperations& operations, const std::string& host, const std::string& busid) {
  std::vector<int> found;
  const auto listed = operations.List();
  if (!listed) return found;
  for (const auto& device : *listed) {
    if (device.host == host && device.busid == busid && device.port >= 0) found.push_back(device.port);
  }
  return found;
}

// Refusals that will not change soon: the device is another computer's, the box has no such bus
// id, there is no driver or no free port.
bool IsStandingRefusal(const platform::Error& failure) {
  using platform::ErrorKind;
  return failure.Is(ErrorKind::kBusy) || failure.Is(ErrorKind::kNotFound) || failure.Is(ErrorKind::kNoDriver) ||
         failure.Is(ErrorKind::kNoFreePort);
}

bool Contains(const std::vector<int>& ports, int port) { return std::find(ports.begin(), ports.end(), port) != ports.end(); }

}  // namespace

// Doubles by a shift: 3 failures give 1 << 3 = 8 s, 4 give 16 s. The cap is tested first, so the
// shift stays between 0 and 4; a negative count is raised to 0 because shifting by it would be
// undefined.
std::chrono::seconds RetryDelay(int failed, bool standingRefusal) {
  if (standingRefusal || failed >= 5) return kLongestWait;
  return std::chrono::seconds(1 << std::max(failed, 0));
}

std::string LossReason(int status) {
  using platform::AttacherStatus;
  switch (static_cast<AttacherStatus>(status)) {
    case AttacherStatus::kDriverEnded:
      return "";
    case AttacherStatus::kBoxClosed:
      return "the box closed the connection";
    case AttacherStatus::kBoxFailed:
      return "the connection to the box failed";
    case AttacherStatus::kBoxTimedOut:
      return "the connection to the box fell silent";
    case AttacherStatus::kStopped:
      return "the attacher was stopped";
    case AttacherStatus::kPortFreed:
      return "the kernel freed the port: its connection to the box ended";
    default:
      return "the attacher ended with status " + std::to_string(status);
  }
}

Keeper::Keeper(attach::DeviceState& devices, Wording wording) : devices_(devices), wording_(std::move(wording)) {}

// Stop only ends the handing out of new work. Jobs already counted in working_, queued ones
// included, still use this object, so the count must reach 0 first; the wait releases mutex_ to
// let them finish.
Keeper::~Keeper() {
  Stop();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return working_ == 0; });
}

void Keeper::Want(const std::string& host, const std::string& busid, const platform::Error& failure, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = wanted_[attach::DeviceKey(host, busid)];
  entry.host = host;
  entry.busid = busid;
  // One counter serves the whole keeper, so an entry erased by Unwant and made again here gets a
  // number that no job under way carries, and Finish drops the old job's result.
  entry.generation = ++generations_;
  entry.verify = false;
  if (!failure) {
    MarkAttached(entry);
  } else {
    entry.state = State::kWaiting;
    // MarkFailed raises this to 1, so the next attempt is 2 s away, or 30 s for a standing
    // refusal.
    entry.attempts = 0;
    MarkFailed(entry, failure, now);
  }
  Tell(attach::DeviceKey(host, busid), &entry);
  Changed();
}

void Keeper::Unwant(const std::string& host, const std::string& busid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string key = attach::DeviceKey(host, busid);
  if (wanted_.erase(key) > 0) Tell(key, nullptr);
  Changed();
}

void Keeper::Tell(const std::string& key, const Entry* entry) {
  const char* state = !entry ? "removed" : entry->state == State::kAttached ? "attached" : "waiting";
  events::Publish(
      events::kReconnectChanged,
      {{"key", key}, {"state", state}, {"attempts", entry ? entry->attempts : 0}, {"lastError", entry ? entry->lastError : ""}});
}

void Keeper::MarkAttached(Entry& entry) {
  entry.state = State::kAttached;
  entry.attempts = 0;
  entry.lastError.clear();
  entry.standingRefusal = entry.unreachable = false;
}

void Keeper::MarkFailed(Entry& entry, const platform::Error& failure, Clock::time_point now) const {
  entry.attempts += 1;
  entry.lastError = wording_.attemptFailure(failure, entry.busid);
  entry.standingRefusal = IsStandingRefusal(failure);
  entry.unreachable = failure.Is(platform::ErrorKind::kUnreachable);
  entry.nextAttempt = now + RetryDelay(entry.attempts, entry.standingRefusal);
}

// A loss restarts the count at 0, so the first attempt comes 1 s later. The entry counts as
// unreachable although nothing was tried yet, which lets BoxSeen bring that attempt forward. An
// entry already waiting is reset too, but not logged as lost again.
void Keeper::MarkLost(Entry& entry, const std::string& reason, Clock::time_point now) {
  if (entry.state == State::kAttached) {
    logging::Infof("[reconnect] lost %s:%s: %s", entry.host, entry.busid, reason);
  }
  entry.state = State::kWaiting;
  entry.attempts = 0;
  entry.lastError = reason;
  entry.standingRefusal = false;
  entry.unreachable = true;
  entry.nextAttempt = now + RetryDelay(0, false);
}

void Keeper::AttacherEnded(const attach::AttacherEnded& ended, Clock::time_point now) {
  const std::string reason = LossReason(ended.status);
  if (reason.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = wanted_.find(attach::DeviceKey(ended.host, ended.busid));
  if (found == wanted_.end()) return;
  Entry& entry = found->second;
  // Recorded even when the port is not the live one: a dead port alone makes the entry due, so its
  // unplugging does not wait for nextAttempt.
  entry.deadPorts.push_back(ended.port);
  // An attacher of an earlier port (replaced after a resume) ending says nothing of the live one.
  if (!entry.port || *entry.port == ended.port) {
    MarkLost(entry, reason, now);
    Tell(found->first, &entry);
  }
  Changed();
}

void Keeper::BoxSeen(const std::string& host, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool any = false;
  for (auto& [key, entry] : wanted_) {
    if (entry.host != host || entry.state != State::kWaiting || !entry.unreachable || entry.busy) continue;
    if (entry.nextAttempt > now) {
      entry.nextAttempt = now;
      any = true;
    }
  }
  if (any) Changed();
}

void Keeper::CheckAll(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, entry] : wanted_) {
    if (entry.state == State::kAttached) {
      entry.verify = true;
    } else if (entry.nextAttempt > now) {
      entry.nextAttempt = now;
    }
  }
  Changed();
}

std::vector<WantedDevice> Keeper::Snapshot(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<WantedDevice> out;
  for (const auto& [key, entry] : wanted_) {
    WantedDevice device{key, entry.state, entry.attempts, entry.lastError, std::nullopt};
    if (entry.state == State::kWaiting) {
      // Negative when the attempt is due but not finished: -200 ms is shown as 0.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(entry.nextAttempt - now).count();
      device.nextAttemptInMs = std::max<int64_t>(left, 0);
    }
    out.push_back(std::move(device));
  }
  return out;
}

// A busy entry is not due whatever else holds, so an entry has one job at a time. A dead port
// reported meanwhile stays in the entry until it can be taken again.
bool Keeper::Due(const Entry& entry, Clock::time_point now) const {
  if (entry.busy) return false;
  return !entry.deadPorts.empty() || entry.verify || (entry.state == State::kWaiting && entry.nextAttempt <= now);
}

std::vector<Keeper::Job> Keeper::TakeDue(Clock::time_point now) {
  std::vector<Job> jobs;
  for (auto& [key, entry] : wanted_) {
    if (!Due(entry, now)) continue;
    entry.busy = true;
    // An entry that is due only for a dead port or a check gets attemptDue false, so unplugging
    // does not cut its wait short.
    jobs.push_back({key, entry.state == State::kWaiting && entry.nextAttempt <= now});
  }
  // Counted under the same lock that marks the entries busy, so the destructor cannot miss a job
  // taken but not yet posted. Each job needs one matching decrement, in RunDue, the posted job or
  // Requeue.
  working_ += static_cast<int>(jobs.size());
  return jobs;
}

std::optional<Clock::time_point> Keeper::NextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& [key, entry] : wanted_) {
    // Busy entries set no deadline, because the end of their job calls Changed and the next round
    // works it out again.
    if (entry.busy || entry.state != State::kWaiting) continue;
    if (!next || entry.nextAttempt < *next) next = entry.nextAttempt;
  }
  return next;
}

void Keeper::Work(const Job& job, std::optional<Clock::time_point> fixedNow) {
  // Taken as the start-up sweep takes it: a user's attach or detach meanwhile gets the busy answer.
  attach::ReleaseOnExit release(devices_.locks.Lock(job.key));
  Entry plan;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = wanted_.find(job.key);
    if (found == wanted_.end()) return;  // no longer wanted while the lock was awaited
    // The work goes on with a copy, since the entry may be changed or erased while mutex_ is free.
    // Clearing both marks now lets later ones collect for the next job.
    plan = found->second;
    found->second.deadPorts.clear();
    found->second.verify = false;
  }
  attach::DeviceOperations& operations = *devices_.operations;
  Result result;
  std::vector<int> listed = ListedPortsOf(operations, plan.host, plan.busid);
  bool unplugged = false;
  for (const int port : plan.deadPorts) {
    if (!Contains(listed, port)) continue;  // gone already
    // Only the dead port goes: the box is not asked to release the device, which may be another
    // computer's by now.
    const platform::Error failure = operations.Detach(port, std::nullopt);
    if (failure) {
      logging::Infof("[reconnect] port %d of %s:%s stays plugged: %d", port, plan.host, plan.busid,
                     wording_.unplugFailure(failure));
    }
    unplugged = unplugged || !failure;
  }
  if (unplugged) listed = ListedPortsOf(operations, plan.host, plan.busid);
  // A dead port that could not be unplugged does not count as the device being there.
  for (const int port : plan.deadPorts) listed.erase(std::remove(listed.begin(), listed.end(), port), listed.end());

  bool attempt = job.attemptDue;
  // No live port is left for a device thought attached, so it is attached again in this same job.
  // With dead port 2 and a list of just 2, the removal above empties the list and leads here.
  if (plan.state == State::kAttached && plan.verify && listed.empty()) {
    result.gone = true;
    attempt = true;
  }
  if (attempt && !listed.empty()) {
    result.attempt = platform::Error{};  // there already: attached elsewhere, or never lost
    result.port = listed.front();
  } else if (attempt) {
    const auto attached = operations.Attach(plan.host, plan.busid);
    result.attempt = attached.Failure();
    result.attachedHere = static_cast<bool>(attached);
    if (attached) {
      const auto ports = ListedPortsOf(operations, plan.host, plan.busid);
      // The port stays unset if the list does not show it yet; AttacherEnded then takes the end of
      // any port of this device as a loss.
      if (!ports.empty()) result.port = ports.back();
    }
  }
  // Without a fixed time the clock is read after the work, so the delay counts from its end: a
  // first attempt that fails after 20 s is followed by a full 2 s wait.
  Finish(job.key, plan.generation, result, fixedNow.value_or(Clock::now()));
}

void Keeper::Finish(const std::string& key, uint64_t generation, const Result& result, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Comes before the update, yet the Dispatch it posts needs mutex_ and so sees the entry as this
  // method leaves it.
  Changed();
  const auto found = wanted_.find(key);
  if (found == wanted_.end() || found->second.generation != generation) return;
  Entry& entry = found->second;
  entry.busy = false;
  if (result.gone) MarkLost(entry, kGoneAfterResume, now);
  if (!result.attempt) {
    if (result.gone) Tell(key, &entry);
    return;
  }
  if (!*result.attempt) {
    if (entry.state == State::kWaiting) logging::Infof("[reconnect] attached %s:%s", entry.host, entry.busid);
    MarkAttached(entry);
    entry.port = result.port;
    // The unplugged port lowered the count that the USB change handler compares against.
    if (result.attachedHere) devices_.portNum.fetch_add(1);
  } else {
    MarkFailed(entry, *result.attempt, now);
  }
  Tell(key, &entry);
}

void Keeper::RunDue(Clock::time_point now) {
  std::vector<Job> jobs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs = TakeDue(now);
  }
  for (const Job& job : jobs) {
    Work(job, now);
    std::lock_guard<std::mutex> lock(mutex_);
    --working_;
    Changed();
  }
}

bool Keeper::Start(const Job& job) {
  // A job per device on the shared pool, so that a box that does not answer holds up no other
  // device while the pool has threads to spare.
  return runtime::ShortJobs().Post([this, job] {
    try {
      Work(job, std::nullopt);
    } catch (...) {
      logging::Errorf("[reconnect] %s: %s", job.key, logging::CurrentExceptionType());
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = wanted_.find(job.key);
      if (found != wanted_.end()) {
        // Work may have thrown before Finish, and an entry left busy would not be picked again.
        // The 30 s keep a repeating failure from being retried at once. The lock ends with this
        // catch block, as it must, because mutex_ is not recursive and is taken again below.
        found->second.busy = false;
        found->second.nextAttempt = Clock::now() + kLongestWait;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --working_;
    Changed();
  });
}

// The pool refused the job: the device is free for the next round.
void Keeper::Requeue(const Job& job) {
  const auto found = wanted_.find(job.key);
  if (found != wanted_.end()) found->second.busy = false;
  --working_;
}

struct Keeper::Deadline {
  explicit Deadline(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
  bool stopped = false;
};

// The caller holds mutex_. Dispatch takes that mutex itself, so it is posted and not called.
void Keeper::Changed() {
  changed_.notify_all();
  if (deadline_ && !deadline_->stopped) boost::asio::post(deadline_->timer.get_executor(), [this] { Dispatch(); });
}

void Keeper::Dispatch() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A round posted, or a timer expired, just before Stop still arrives here and must hand out
  // nothing.
  if (!deadline_ || deadline_->stopped) return;
  bool refused = false;
  for (const Job& job : TakeDue(Clock::now())) {
    if (Start(job)) continue;
    Requeue(job);
    refused = true;
  }
  auto next = NextDeadline();
  if (refused) next = std::min(next.value_or(Clock::time_point::max()), Clock::now() + kPoolFullRetry);
  if (!next) {
    deadline_->timer.cancel();
    return;
  }
  // A new expiry cancels the earlier wait, whose handler then gets an error and does nothing, so
  // rounds do not pile up waits.
  deadline_->timer.expires_at(*next);
  deadline_->timer.async_wait([this](const boost::system::error_code& error) {
    if (!error) Dispatch();
  });
}

void Keeper::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stop leaves deadline_ in place, so a stopped keeper is not started again.
    if (deadline_) return;
    deadline_ = std::make_unique<Deadline>(runtime::IoThread(runtime::kReconnectThread));
  }
  // This first round picks up devices wanted before the start, for which Changed posted nothing.
  boost::asio::post(runtime::IoThread(runtime::kReconnectThread), [this] { Dispatch(); });
}

void Keeper::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  if (!deadline_ || deadline_->stopped) return;
  deadline_->stopped = true;
  deadline_->timer.cancel();
}

}  // namespace reconnect
