// Runs independent pieces of work side by side, on threads that every caller shares, and waits for all of them.
#pragma once

#include <chrono>

#include <cstddef>
#include <functional>

namespace runtime {

// The most threads the shared pool ever runs. Every caller of ForEachConcurrently draws its helpers
// from this one pool, so that concurrent box lists cost at most this many threads between them
// instead of up to 32 each.
constexpr size_t kSharedPoolThreads = 64;

// Calls work(i) for every i below count and returns when all calls have returned. At most
// maxThreads calls of one invocation run at once: the calling thread works through the items itself,
// helped by up to maxThreads - 1 threads of the shared pool. Free pool threads take the next item of
// the concurrent invocations in turn, so that no caller starves another; and since the caller never
// only waits, it finishes even when every pool thread is busy elsewhere (or it runs on one itself).
// An exception thrown by a call is thrown again here, after every call is done, so that it reaches
// the caller's handler instead of ending the process.
void ForEachConcurrently(size_t count, const std::function<void(size_t)>& work, size_t maxThreads = 32);

// Threads the shared pool holds now, busy or idle; an idle one ends after a few seconds.
size_t SharedPoolThreadCount();

// Refuses new helpers and waits up to limit for the pool's threads to end.
bool StopSharedPool(std::chrono::milliseconds limit);

}  // namespace runtime
