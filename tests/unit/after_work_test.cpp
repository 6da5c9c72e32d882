// The tidy-up after work, on a clock the test moves: when it runs after quiet and during long work,
// and that a process with nothing to do has no timer waiting.
#include "runtime/after_work.h"

#include <gtest/gtest.h>

#include <vector>

#include "manual_timers.h"

namespace {

using ms = std::chrono::milliseconds;

std::vector<int> Every(int from, int to, int step) {
  std::vector<int> times;
  for (int t = from; t <= to; t += step) times.push_back(t);
  return times;
}

TEST(AfterWork, RunsAfterQuietAndNowAndThenDuringLongWork) {
  const struct {
    const char* what;
    std::vector<int> workAt;
    std::vector<int> tidyAt;
  } cases[] = {
      {"nothing to do", {}, {}},
      {"one request", {0}, {2000}},
      {"work that goes on past each check", {0, 1000, 2500}, {6000}},
      {"two bursts apart", {0, 500, 10000}, {4000, 12000}},
      {"work just after a check", {0, 2000}, {2000, 4000}},
      {"150 s of work without a pause", Every(0, 149500, 500), {60000, 120000, 152000}},
  };
  for (const auto& c : cases) {
    auto timers = std::make_shared<testing_support::ManualTimers>();
    std::vector<int> tidied;
    runtime::AfterWork afterWork(timers, ms(2000), ms(60000), [&] { tidied.push_back(static_cast<int>(timers->Now().count())); });
    for (int at : c.workAt) {
      timers->Advance(ms(at) - timers->Now());
      afterWork.NoteWork();
    }
    timers->Advance(ms(200000) - timers->Now());
    EXPECT_EQ(tidied, c.tidyAt) << c.what;
    EXPECT_EQ(timers->Pending(), 0u) << c.what << ": a quiet process has no timer waiting";
  }
}

}  // namespace
