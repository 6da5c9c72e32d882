// Runs long-lived background tasks so that a fault ends only that task and is reported.
#pragma once

#include <functional>
#include <string>

namespace logging {

// Runs task. When it ends, pending reports are flushed (at most 5 s); an exception that ends it is
// then caught, logged to the console and reported as an event, and the caller carries on.
void RunGuarded(const std::string& name, const std::function<void()>& task);

// Starts task on a detached thread of its own under RunGuarded.
void GoGuarded(const std::string& name, std::function<void()> task);

// Readable name of the exception currently being handled.
std::string CurrentExceptionType();

}  // namespace logging
