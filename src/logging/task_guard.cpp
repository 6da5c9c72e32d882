// The task guard.
#include "logging/task_guard.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>
#include <typeinfo>

#include "logging/console.h"
#include "logging/sentry.h"
#include "platform/thread_name.h"

namespace logging {

std::string CurrentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return "unknown";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type->name();
  std::free(name);
  return out;
}

void RunTask(const std::string& name, const std::function<void()>& task) {
  std::string type;
  std::string what;
  try {
    task();
  } catch (const std::exception& e) {
    type = CurrentExceptionType();
    what = e.what();
  } catch (...) {
    type = CurrentExceptionType();
    what = "non-standard exception";
  }
  FlushReports(std::chrono::seconds(5));
  if (type.empty()) return;
  ConsoleLine("task " + name + " ended by " + type + ": " + what);
  if (auto client = ReportingClient()) client->CaptureException(type, what);
}

void StartTask(const std::string& name, std::function<void()> task) {
  // Nothing joins these threads: each runs until the process ends, which ends them all at once.
  // app/service.cpp lists them.
  std::thread([name, task = std::move(task)] {
    platform::NameThisThread(name.c_str());
    RunTask(name, task);
  }).detach();
}

}  // namespace logging
