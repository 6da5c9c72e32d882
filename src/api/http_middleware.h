// The two middlewares of the local API: the request log line and the panic recovery.
#pragma once

#include <memory>
#include <string>

#include "api/http_types.h"
#include "logging/logger.h"

namespace api {

// Logs one info line per request: the path as message, then status, method, path, errors, cost.
Middleware RequestLog(std::shared_ptr<logging::ServiceLogger> logger);

// Catches an exception thrown by a later handler. A client that went away (a system error about
// a broken pipe or a reset connection) is logged under the path and gets no answer; any other
// fault is logged as "[Recovery from panic]" and answered 500 with an empty body. The stack switch
// says whether that entry carries the stack trace.
enum class StackSwitch : bool { kOff = false, kOn = true };
Middleware RecoverFromExceptions(std::shared_ptr<logging::ServiceLogger> logger, StackSwitch stack);

// The request line and headers as HTTP/1.1 text, without the body; credentials are masked.
std::string DumpRequest(const Request& request);

}  // namespace api
