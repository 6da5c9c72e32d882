// The bounded pool of named threads.
#include "platform/thread_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread_name.h"

namespace platform {

struct ThreadPool::State {
  struct Job {
    std::function<void()> work;
    std::function<void()> done;
  };

  State(std::string poolName, PoolLimits poolLimits) : name(std::move(poolName)), limits(poolLimits) {
    if (limits.maxThreads == 0) limits.maxThreads = 1;
  }

  const std::string name;
  PoolLimits limits;
  std::mutex mutex;
  std::condition_variable wake;   // work arrived, or the pool is stopping
  std::condition_variable ended;  // a thread ended
  std::deque<Job> jobs;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;
};

namespace {

void RunQuietly(const std::function<void()>& fn) {
  if (!fn) return;
  try {
    fn();
  } catch (...) {  // nothing may escape a pool thread
  }
}

// One pool thread: jobs in the order posted, until it has been idle for idleEnd or the pool stops.
void Serve(const std::shared_ptr<ThreadPool::State>& state) {
  NameThisThread(state->name.c_str());
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    ++state->idle;
    const bool woken = state->wake.wait_for(lock, state->limits.idleEnd, [&] { return state->stopping || !state->jobs.empty(); });
    --state->idle;
    if (!woken || state->stopping) break;
    ThreadPool::State::Job job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    RunQuietly(job.work);
    job.work = nullptr;
    lock.lock();
    ++state->idle;
    lock.unlock();
    RunQuietly(job.done);
    job.done = nullptr;
    lock.lock();
    --state->idle;
  }
  --state->threads;
  state->ended.notify_all();
}

}  // namespace

ThreadPool::ThreadPool(std::string name, PoolLimits limits) : state_(std::make_shared<State>(std::move(name), limits)) {}

ThreadPool::~ThreadPool() {
  while (!Stop(std::chrono::seconds(1))) {
  }
}

bool ThreadPool::Post(std::function<void()> work, std::function<void()> done) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.stopping) return false;
  // Threads that are free or may still start; jobs beyond them wait.
  const size_t takers = s.idle + (s.limits.maxThreads - s.threads);
  if (s.jobs.size() >= takers && s.jobs.size() - takers >= s.limits.maxQueued) return false;
  s.jobs.push_back({std::move(work), std::move(done)});
  // A new thread only when every thread is busy with work of its own.
  if (s.jobs.size() > s.idle && s.threads < s.limits.maxThreads) {
    try {
      std::thread([state = state_] { Serve(state); }).detach();
      ++s.threads;
    } catch (const std::system_error&) {
      // No thread to be had: the work waits for one of the others, or is refused when none exists.
      if (s.threads == 0) {
        s.jobs.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  s.wake.notify_one();
  return true;
}

bool ThreadPool::Stop(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::deque<State::Job> dropped;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.stopping = true;
  dropped.swap(s.jobs);
  s.wake.notify_all();
  lock.unlock();
  dropped.clear();  // outside the lock: a job's captures may close connections
  lock.lock();
  return s.ended.wait_for(lock, limit, [&s] { return s.threads == 0; });
}

size_t ThreadPool::ThreadCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->threads;
}

}  // namespace platform
