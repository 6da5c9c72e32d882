// Runs long-lived background tasks so that a fault ends only that task and is reported.
#pragma once

#include <functional>
#include <string>

namespace logging {

// Runs task on the calling thread. When it ends, pending reports are flushed (at most 5 s); an
// exception that ends it is then caught, logged to the console and reported as an event, and the
// caller carries on.
void RunTask(const std::string& name, const std::function<void()>& task);

// Starts task on a detached thread of its own, named name (at most 15 bytes show), and runs it as
// RunTask does.
void StartTask(const std::string& name, std::function<void()> task);

// Readable name of the exception currently being handled.
std::string CurrentExceptionType();

}  // namespace logging
