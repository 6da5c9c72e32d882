// Requests, reporting and answer reading shared by the commands.
#include "command_support.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "display_width.h"
#include "terminal.h"

namespace cli {
void ReportNotRunning(Session& session) {
  const std::string port = std::to_string(session.target.port);
  session.err << "bramble: the bramble service is not running: nothing accepts connections on 127.0.0.1:" << port
              << ".\nStart it in its folder (bramble-service -p " << port
              << "), or name the port it listens on with --port or BRAMBLE_PORT.\n"
              << ServiceStartAdvice();
}

Reply Request(Session& session, const std::string& method, const std::string& path, const std::optional<std::string>& body,
              const Subject& subject, Spinner* spinner) {
  const ApiAnswer answer = CallApi(session.target, method, path, body, spinner ? spinner->Tick() : WaitTick());
  if (spinner) spinner->Clear();
  if (answer.outcome == ApiAnswer::Outcome::kNotRunning) {
    ReportNotRunning(session);
    return {kNotRunning, {}};
  }
  if (answer.outcome == ApiAnswer::Outcome::kFailed) {
    session.err << "bramble: " << Printable(answer.error) << "\n";
    return {kRefused, {}};
  }
  // The outcome says only that an answer was read; this code decides whether it was a success.
  // kEnvelope promises an object with an integer "code", so at() and get() find what they need.
  const long long code = answer.envelope.at("code").get<long long>();
  if (code != 200) {
    if (session.json) session.out << JsonText(answer.envelope) << "\n";
    session.err << "bramble: " << Printable(ExplainRefusal(code, TextOf(answer.envelope, "msg"), subject)) << "\n";
    // A refusal hands back its envelope as well, so an envelope in the reply is no sign of
    // success: callers have to test status.
    return {kRefused, answer.envelope};
  }
  return {kDone, answer.envelope};
}

// Returns a copy, so the result may outlive the envelope. A missing "data" and an explicit null
// look the same to the caller.
Json DataOf(const Json& envelope) {
  const auto data = envelope.find("data");
  return data == envelope.end() ? Json() : *data;
}

std::string TextOf(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto member = object.find(key);
  if (member == object.end()) return "";
  if (member->is_string()) return member->get<std::string>();
  if (member->is_number()) return member->dump();
  return "";
}

bool FlagOf(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto member = object.find(key);
  return member != object.end() && member->is_boolean() && member->get<bool>();
}

long long NumberOf(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto member = object.find(key);
  return member != object.end() && member->is_number_integer() ? member->get<long long>() : 0;
}

int Print(Session& session, const std::string& text) {
  session.out << text;
  return kDone;
}

// Without the replace handler dump() would throw on bytes that are not valid UTF-8.
std::string JsonText(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

// Compares both members as text and returns a pointer into ports, which must therefore outlive the
// result. Ports that are not an array, such as null data, count as no match.
const Json* FindPort(const Json& ports, const DeviceName& device) {
  if (!ports.is_array()) return nullptr;
  for (const auto& port : ports) {
    if (TextOf(port, "host") == device.box && TextOf(port, "busid") == device.busid) return &port;
  }
  return nullptr;
}

// Works on the digits as text, so a long number cannot overflow: "00" has no nonzero digit and
// gives "0", while "" and "1a" come back unchanged.
std::string PortNumber(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return text;
  const size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

std::string DevicePath(const char* name, const DeviceName& device) {
  return std::string("/api/") + name + "?ip=" + QueryEscape(device.box) + "&busid=" + QueryEscape(device.busid);
}

void Spinner::Clear() {
  if (drawn_ == 0) return;
  session_.out << "\r" << std::string(drawn_, ' ') << "\r" << std::flush;
  drawn_ = 0;
}

// The returned function holds this, so the spinner must outlive the request that uses it. When the
// function is empty nothing is drawn, drawn_ stays 0 and Clear() leaves the output alone.
WaitTick Spinner::Tick() {
  if (!session_.spinner || session_.json) return {};
  return [this](std::chrono::steady_clock::duration elapsed) {
    static const char kFrames[] = {'|', '/', '-', '\\'};
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", std::chrono::duration<double>(elapsed).count());
    const std::string line = std::string(1, kFrames[frame_++ % 4]) + " " + label_ + " " + seconds;
    const size_t width = static_cast<size_t>(TextWidth(line));
    // A shorter line is padded over the tail of the older one: after 20 columns, a line of 18 gets
    // two blanks, and drawn_ stays 20 so that Clear() wipes the full width.
    session_.out << "\r" << line << std::string(drawn_ > width ? drawn_ - width : 0, ' ') << std::flush;
    drawn_ = std::max(drawn_, width);
  };
}

}  // namespace cli
