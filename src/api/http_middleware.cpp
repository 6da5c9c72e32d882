// Request logging and panic recovery.
#include "api/http_middleware.h"

#include <chrono>
#include <system_error>

#include "platform/stack_trace.h"
#include "utils/format_text.h"

namespace api {
namespace {

// Numbers errors from 1, so a lone "broken pipe" without meta gives "Error #01: broken pipe" and a
// line break; no errors give an empty text.
std::string ErrorsText(const std::vector<RequestError>& errors) {
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    out += utils::FormatText("Error #%02d: %s\n", i + 1, errors[i].text);
    if (!errors[i].meta.empty()) out += utils::FormatText("     Meta: %v\n", errors[i].meta);
  }
  return out;
}

// Comparing with std::errc goes through the error category's mapping, so system-specific codes
// match too.
bool IsClientGone(const std::system_error& error) {
  return error.code() == std::errc::broken_pipe || error.code() == std::errc::connection_reset;
}

}  // namespace

std::string DumpRequest(const Request& request) {
  std::string out = request.method + " " + request.target + " " + request.version + "\r\n";
  const std::string host = request.Header("Host");
  if (!host.empty()) out += "Host: " + host + "\r\n";
  for (const auto& [name, value] : request.headers) {
    // Already written above, right after the request line.
    if (EqualsIgnoringCase(name, "Host")) continue;
    // Credentials must not reach the log or the reporting service.
    const bool secret = EqualsIgnoringCase(name, "Authorization") || EqualsIgnoringCase(name, "Cookie");
    out += name + ": " + (secret ? "*" : value) + "\r\n";
  }
  return out + "\r\n";
}

// An exception passing through next() skips the log line, so RecoverFromExceptions has to run
// inside this middleware for failed requests to be logged.
Middleware RequestLog(std::shared_ptr<logging::ServiceLogger> logger) {
  return [logger](Context& context, const std::function<void()>& next) {
    const auto start = std::chrono::steady_clock::now();
    // Copied before the later handlers run, while status and errors are read after them.
    const std::string path = context.request.path;
    next();
    const auto cost = std::chrono::steady_clock::now() - start;
    logger->Info(path, {logging::Field::Int("status", context.response.status),
                        logging::Field::Text("method", context.request.method), logging::Field::Text("path", path),
                        logging::Field::Text("errors", ErrorsText(context.errors)), logging::Field::Duration("cost", cost)});
  };
}

Middleware RecoverFromExceptions(std::shared_ptr<logging::ServiceLogger> logger, StackSwitch stack) {
  return [logger, stack](Context& context, const std::function<void()>& next) {
    std::string panicValue;
    try {
      next();
      return;
    } catch (const std::system_error& e) {
      if (IsClientGone(e)) {
        logger->Error(context.request.path,
                      {logging::Field::Error("error", e.what()), logging::Field::Text("request", DumpRequest(context.request))});
        // Lets an enclosing RequestLog show the disconnect in its errors field.
        context.errors.push_back({e.what(), ""});
        // The transport's Respond returns at once on this flag, so nothing is written to the
        // closed socket.
        context.dropConnection = true;
        return;
      }
      // Any other system error takes the same path as an ordinary exception and ends in the 500
      // below.
      panicValue = e.what();
    } catch (const std::exception& e) {
      panicValue = e.what();
    } catch (const std::string& e) {
      panicValue = e;
    } catch (const char* e) {
      // A thrown pointer may be null, and building a std::string from null is undefined behaviour.
      panicValue = e ? e : "";
    } catch (...) {
      panicValue = "unknown panic value";
    }
    std::vector<logging::Field> fields = {logging::Field::Text("error", panicValue),
                                          logging::Field::Text("request", DumpRequest(context.request))};
    if (stack == StackSwitch::kOn) fields.push_back(logging::Field::Text("stack", platform::CurrentStackTrace()));
    logger->Error("[Recovery from panic]", fields);
    // With an empty content type the transport sends no Content-Type header.
    context.Write(500, "", "");
  };
}

}  // namespace api
