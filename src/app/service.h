// Start-up of the service: options, configuration, logging, error reporting, tasks and the API.
#pragma once

#include <string>
#include <vector>

namespace app {

// Runs the service; returns only when it cannot start, with the process exit status.
int RunService(const std::string& program, const std::vector<std::string>& args);

}  // namespace app
