// Runs independent pieces of work side by side and waits for all of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace utils {

// Calls work(i) for every i below count, on up to maxThreads threads, and returns when all calls
// have returned. An exception thrown by a call is thrown again here, after every thread is done,
// so that it reaches the caller's handler instead of ending the process.
inline void ForEachConcurrently(size_t count, const std::function<void(size_t)>& work, size_t maxThreads = 32) {
  if (count == 0) return;
  std::atomic<size_t> next{0};
  std::mutex failureMutex;
  std::exception_ptr failure;
  auto worker = [&] {
    for (size_t i = next++; i < count; i = next++) {
      try {
        work(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failureMutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  const size_t extra = std::min(count, maxThreads) - 1;
  for (size_t t = 0; t < extra; ++t) threads.emplace_back(worker);
  worker();
  for (auto& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace utils
