// The process-wide listener for attachers that end.
#include "attach/attacher_ended.h"

#include <memory>
#include <mutex>
#include <utility>

namespace attach {
namespace {

// Keeps one handler for the whole process behind a mutex. Setting swaps the shared pointer;
// telling copies it under the lock and calls it after unlocking, so a handler may itself set
// another without deadlock.
std::mutex g_mutex;
std::shared_ptr<const AttacherEndedHandler> g_handler;

}  // namespace

void SetAttacherEndedHandler(AttacherEndedHandler handler) {
  auto next = handler ? std::make_shared<const AttacherEndedHandler>(std::move(handler)) : nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_handler = std::move(next);
}

void TellAttacherEnded(const AttacherEnded& ended) {
  std::shared_ptr<const AttacherEndedHandler> handler;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    handler = g_handler;
  }
  if (handler) (*handler)(ended);
}

}  // namespace attach
