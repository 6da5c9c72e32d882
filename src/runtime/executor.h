// The service's own background work in one place: io_contexts, each run by one named thread, for
// timers, waits and deadlines, and bounded pools of the one pool type for jobs that must block.
//
//   thread or pool   size                   runs
//   ---------------  ---------------------  --------------------------------------------------------
//   timers           io thread              timers: the USB notices' throttles, the heap's return
//                                           after work
//   reconnect        io thread (-reconnect) the keeper's deadlines
//   short job        pool, 8 (256 queued)   timer calls, discovery passes, the keeper's attempts,
//                                           the start-up sweep, the ready notice
//   box list         pool, 64               box lists' exchanges with many boxes at once
//   name lookup      pool, 16               name lookups, left running past their deadline
//                                           (platform/resolve.cpp)
//
// Pool threads end after 5 s without work. src/app/service.cpp lists the other long-lived threads.
#pragma once

#include <chrono>

#include "platform/thread_pool.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace runtime {

// The io_context of the named io thread, which starts with the first call for the name. Handlers
// run on that one thread and must not block: blocking work goes to ShortJobs. Each concern has a
// thread of its own, so that a late handler of one never delays another and top -H shows which is
// which.
boost::asio::io_context& IoThread(const char* name);
constexpr const char* kTimersThread = "timers";
constexpr const char* kReconnectThread = "reconnect";

// The pool for the service's short background jobs. It lives as long as the process.
platform::ThreadPool& ShortJobs();

// Ends the background work: the io_contexts stop (pending timers are dropped), their threads are
// joined, and the pools refuse new work and drop what waits. Waits up to limit in all; true when
// every thread ended in time.
bool StopBackground(std::chrono::milliseconds limit);

}  // namespace runtime
