// The answer envelope every endpoint writes.
#pragma once

#include <optional>
#include <string>

#include "api/http_types.h"

namespace api {

constexpr const char* kJsonContentType = "application/json; charset=utf-8";

struct Envelope {
  int code = 200;
  std::string msg = "success";
  std::optional<std::string> dataJson;  // encoded JSON text of "data", when present
  std::optional<int> result;            // the "result" member, when present
};

// {"code":…,"data":…,"msg":…,"result":…}: members in alphabetical order, texts HTML-escaped.
std::string RenderEnvelope(const Envelope& envelope);

void WriteEnvelope(Context& context, const Envelope& envelope, int httpStatus = 200);

}  // namespace api
