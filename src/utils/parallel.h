// Runs independent pieces of work side by side and waits for all of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace utils {

// Calls work(i) for every i below count, on up to maxThreads threads, and returns when all calls
// have returned. work must not throw.
inline void ForEachConcurrently(size_t count, const std::function<void(size_t)>& work, size_t maxThreads = 16) {
  if (count == 0) return;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::thread> threads;
  const size_t extra = std::min(count, maxThreads) - 1;
  for (size_t t = 0; t < extra; ++t) threads.emplace_back(worker);
  worker();
  for (auto& thread : threads) thread.join();
}

}  // namespace utils
