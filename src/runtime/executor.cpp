// The background io_context and the short-job pool.
#include "runtime/executor.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/thread_name.h"
#include "runtime/parallel.h"

namespace runtime {
namespace {

// One io_context and the named thread that runs it.
class IoLane {
 public:
  explicit IoLane(std::string name) : name_(std::move(name)) {
    thread_ = std::thread([this] {
      platform::NameThisThread(name_.c_str());
      io_.run();
    });
  }

  boost::asio::io_context& Io() { return io_; }

  void Stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  const std::string name_;
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

class IoLanes {
 public:
  // Never destroyed: handlers may still be posted while the process ends.
  static IoLanes& Instance() {
    static IoLanes* lanes = new IoLanes();
    return *lanes;
  }

  boost::asio::io_context& Io(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& lane = lanes_[name];
    if (!lane) lane = std::make_unique<IoLane>(name);
    return lane->Io();
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [name, lane] : lanes_) lane->Stop();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<IoLane>> lanes_;
};

}  // namespace

boost::asio::io_context& IoThread(const char* name) { return IoLanes::Instance().Io(name); }

platform::ThreadPool& ShortJobs() {
  // Eight threads: enough for a few boxes that do not answer to leave the rest moving. The queue
  // holds one job per wanted device and timer with room to spare; beyond it, work is refused and
  // its owner tries later.
  static auto* pool = new platform::ThreadPool("short job", {8, 256});
  return *pool;
}

bool StopBackground(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [deadline] {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(rest, std::chrono::milliseconds(0));
  };
  IoLanes::Instance().Stop();
  const bool shortJobsEnded = ShortJobs().Stop(left());
  return StopSharedPool(left()) && shortJobsEnded;
}

}  // namespace runtime
