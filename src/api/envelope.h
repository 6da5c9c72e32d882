// The answer envelope every endpoint writes, and the mapping of native results to API codes.
#pragma once

#include <optional>
#include <string>
#include <utility>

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

// API code and message for an integer result of the native entry points. It goes by the number
// alone, whichever entry point gave it (detach_port's DETACH_REFUSED, 3, is answered as a failed
// network connection, as send_detach's RELEASE_BOX_UNREACHABLE is): the front-end has always been
// answered so.
std::pair<int, std::string> ErrWrapper(int result);

}  // namespace api
