// libFuzzer target: a box web API answer body read into its payload, and the payload read as the
// box overview.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "boxes/box_web.h"
#include "fuzz_check.h"
#include "json/json_decode.h"

namespace {

using nlohmann::json;

// An overview either fits, each member present being an object as the service reads it (the
// ports' entries objects or null), or has none of them and says why.
void CheckOverview(const json& payload) {
  const platform::Result<boxes::Overview> decoded = boxes::DecodeOverview(payload);
  if (!decoded) {
    FUZZ_REQUIRE(decoded.Failure().Text().rfind("json: ", 0) == 0);
    return;
  }
  const boxes::Overview& overview = *decoded;
  FUZZ_REQUIRE(payload.is_null() || payload.is_object());
  const std::pair<const char*, const std::optional<json>*> members[] = {
      {"baseinfo", &overview.baseInfo}, {"interface", &overview.interfaceInfo}, {"usb", &overview.usb}};
  for (const auto& [name, member] : members) {
    if (payload.is_object() && payload.contains(name) && !payload[name].is_null()) {
      FUZZ_REQUIRE(*member && **member == payload[name] && (*member)->is_object());
    } else {
      FUZZ_REQUIRE(!*member);
    }
  }
  if (overview.usb) {
    for (const auto& port : *overview.usb) FUZZ_REQUIRE(port.is_object() || port.is_null());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const platform::Result<json> answer = boxes::DecodeApiResponse(body);
  const platform::Result<json> decoded = json_codec::DecodeJson(body);
  const bool isJson = static_cast<bool>(decoded);
  const json document = isJson ? *decoded : json();
  if (isJson) CheckOverview(document);
  if (!answer) {
    FUZZ_REQUIRE(answer.Failure().Is(platform::ErrorKind::kMalformed));
    return 0;
  }
  // Only an object whose code is 200 gives a payload: its "data", or null without one.
  FUZZ_REQUIRE(isJson && document.is_object() && document["code"] == 200);
  FUZZ_REQUIRE(*answer == document.value("data", json(nullptr)));
  CheckOverview(*answer);
  // The payload, written as a box writes it (dump throws on text that is not UTF-8), reads back.
  const json envelope = {{"code", 200}, {"msg", "ok"}, {"data", *answer}};
  const platform::Result<json> again = boxes::DecodeApiResponse(envelope.dump());
  FUZZ_REQUIRE(again && *again == *answer);
  return 0;
}
