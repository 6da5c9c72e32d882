// Requests to the running service's local API on 127.0.0.1, with every answer bounded: its size,
// the time it may take and its JSON nesting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// An answer larger than this is refused; the biggest real one, a box list of many boxes with
// thousands of devices, stays well below it.
constexpr size_t kMaxAnswerBytes = 32 * 1024 * 1024;
constexpr size_t kMaxHeaderBytes = 16 * 1024;
// The service's answers nest four levels; anything much deeper is not the service.
constexpr int kMaxJsonDepth = 64;

struct ApiAnswer {
  enum class Outcome {
    kEnvelope,    // envelope holds the service's answer
    kNotRunning,  // nothing accepts connections on the port
    kFailed,      // error says why
  };
  Outcome outcome = Outcome::kFailed;
  nlohmann::ordered_json envelope;  // an object with an integer "code"
  std::string error;
};

struct ApiTarget {
  uint16_t port = 17980;
  std::chrono::milliseconds timeout{60000};  // over connecting, sending and reading the answer
};

// Called about ten times a second while the answer is awaited, with the time since the start.
using WaitTick = std::function<void(std::chrono::steady_clock::duration elapsed)>;

// One request on a fresh connection. body, when given, is sent as JSON.
ApiAnswer CallApi(const ApiTarget& target, const std::string& method, const std::string& path,
                  const std::optional<std::string>& body, const WaitTick& tick = {});

// One event of the service's event stream (GET /api/events).
struct StreamEvent {
  std::string topic;
  std::string data;  // the data lines, joined by line ends
};

// The service writes a comment at least every 15 s; this long without a byte means it is gone.
constexpr std::chrono::seconds kStreamSilenceLimit{45};
// An event larger than this ends the stream: the service's are a few hundred bytes.
constexpr size_t kMaxStreamEventBytes = 1024 * 1024;

// Follows the event stream until it ends, calling onEvent for each event. target.timeout bounds
// connecting and the answer's head. Returns kNotRunning; kEnvelope when the service refused the
// stream; or kFailed with why the stream ended (the service closed it, went silent, sent
// something that is not an event stream).
ApiAnswer FollowEvents(const ApiTarget& target, const std::function<void(const StreamEvent&)>& onEvent);

// JSON of at most kMaxJsonDepth levels; nullopt and the reason when it is not.
std::optional<nlohmann::ordered_json> DecodeBoundedJson(std::string_view text, std::string& error);

// The answer body as the service's envelope {"code":…,"data":…,"msg":…}; nullopt and the reason
// when it is not one.
std::optional<nlohmann::ordered_json> DecodeEnvelope(std::string_view body, std::string& error);

// A query value with everything but unreserved characters percent-encoded.
std::string QueryEscape(std::string_view text);

}  // namespace cli
