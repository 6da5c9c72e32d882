// What every command shares: one request with its failure reported, and safe reading of the
// answer's members (the service is outside input too: a member may be missing or of another type).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "commands.h"
#include "messages.h"

namespace cli {

using Json = nlohmann::ordered_json;

// An exit status, and on kDone the service's envelope.
struct Reply {
  int status = kRefused;
  Json envelope;
};

class Spinner;

// Sends one request. A service that is not running, a failed exchange and a refusal (code other
// than 200) are reported on standard error, in plain words; with --json a refusal's envelope also
// goes to standard output. A spinner, when given, turns while the answer is awaited and is wiped
// before anything is reported.
Reply Request(Session& session, const std::string& method, const std::string& path, const std::optional<std::string>& body,
              const Subject& subject, Spinner* spinner = nullptr);

// Says on standard error that nothing accepts connections on the API's port, and how to start
// the service.
void ReportNotRunning(Session& session);

// The envelope's "data", null when there is none.
Json DataOf(const Json& envelope);
// A member that should be a text; numbers as written, anything else "".
std::string TextOf(const Json& object, const char* key);
bool FlagOf(const Json& object, const char* key);
long long NumberOf(const Json& object, const char* key);

// Writes text to standard output; kDone.
int Print(Session& session, const std::string& text);

// Indented JSON, bytes that are not UTF-8 as U+FFFD.
std::string JsonText(const Json& value);

// The attached port of host and bus id among GET /api/port's data, or nullptr.
const Json* FindPort(const Json& ports, const DeviceName& device);
// A port as people count them: "01" → "1".
std::string PortNumber(const std::string& text);

// "/api/NAME?ip=BOX&busid=BUSID", escaped.
std::string DevicePath(const char* name, const DeviceName& device);

// Draws "| attaching … 1.2 s" on a terminal while an answer is awaited, and wipes it afterwards.
class Spinner {
 public:
  Spinner(Session& session, std::string label) : session_(session), label_(std::move(label)) {}
  ~Spinner() { Clear(); }
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // What draws it: nothing unless standard output is a terminal and no JSON is asked for.
  WaitTick Tick();
  void Clear();

 private:
  Session& session_;
  std::string label_;
  size_t drawn_ = 0;  // columns of the line drawn last
  unsigned frame_ = 0;
};

}  // namespace cli
