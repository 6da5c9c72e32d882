// bramble watch: the service's events as they come, one line each.
#include <ctime>
#include <ostream>

#include "command_support.h"
#include "display_width.h"

namespace cli {
namespace {

// Follows the service's event stream and writes one line per event, as JSON or with the local time
// in front. Watch hands PrintEvent to FollowEvents as a callback and, once that returns, turns its
// outcome into a message and an exit status.
std::string LocalClock() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
#ifdef _WIN32
  localtime_s(&parts, &now);
#else
  localtime_r(&now, &parts);
#endif
  char text[16];
  return std::strftime(text, sizeof text, "%H:%M:%S", &parts) ? text : "";
}

void PrintEvent(Session& session, const StreamEvent& event) {
  std::string error;
  const auto payload = DecodeBoundedJson(event.data, error);
  // Data that does not decode is kept as a JSON text, so the event is still printed.
  const Json data = payload ? Json(*payload) : Json(event.data);
  if (session.json) {
    Json line;
    line["event"] = event.topic;
    line["data"] = data;
    // std::endl flushes, so a program reading through a pipe gets each event at once.
    session.out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
    return;
  }
  session.out << LocalClock() << "  " << Printable(event.topic) << "  "
              << Printable(data.dump(-1, ' ', false, Json::error_handler_t::replace)) << std::endl;
}

}  // namespace

int Watch(Session& session) {
  const ApiAnswer answer = FollowEvents(session.target, [&session](const StreamEvent& event) { PrintEvent(session, event); });
  // Every path from here reports on standard error and returns a failure status, even after events
  // were printed.
  if (answer.outcome == ApiAnswer::Outcome::kNotRunning) {
    ReportNotRunning(session);
    return kNotRunning;
  }
  if (answer.outcome == ApiAnswer::Outcome::kEnvelope) {
    session.err << "bramble: " << Printable(ExplainRefusal(NumberOf(answer.envelope, "code"), TextOf(answer.envelope, "msg"), {}))
                << "\n";
    return kRefused;
  }
  session.err << "bramble: " << Printable(answer.error) << "\n";
  return kRefused;
}

}  // namespace cli
