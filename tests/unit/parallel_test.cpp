// Side-by-side work: every item runs once, and a failure reaches the caller.
#include "utils/parallel.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(ForEachConcurrently, RunsEveryItemOnceAndRethrowsAFailureAfterAllAreDone) {
  for (size_t count : {0u, 1u, 5u, 100u}) {
    std::vector<std::atomic<int>> runs(count);
    utils::ForEachConcurrently(count, [&](size_t i) { ++runs[i]; }, 4);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " " << i;
  }
  std::vector<std::atomic<int>> runs(20);
  EXPECT_THROW(utils::ForEachConcurrently(20, [&](size_t i) {
                 ++runs[i];
                 if (i == 3) throw std::runtime_error("box 3");
               }),
               std::runtime_error);
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}
