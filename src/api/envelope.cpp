// The answer envelope.
#include "api/envelope.h"

#include <nlohmann/json.hpp>

#include "json/json_text.h"

namespace api {

std::string RenderEnvelope(const Envelope& envelope) {
  std::string out = "{\"code\":" + std::to_string(envelope.code);
  // Spliced in as it stands, so it must already be valid JSON text; an unset optional drops the
  // member.
  if (envelope.dataJson) out += ",\"data\":" + *envelope.dataJson;
  out += ",\"msg\":" + json_codec::ToJsonText(nlohmann::json(envelope.msg));
  if (envelope.result) out += ",\"result\":" + std::to_string(*envelope.result);
  return out + "}";
}

// envelope.code travels in the body only: code 403 still goes out as HTTP 200 unless the caller
// passes httpStatus.
void WriteEnvelope(Context& context, const Envelope& envelope, int httpStatus) {
  context.Write(httpStatus, kJsonContentType, RenderEnvelope(envelope));
}

}  // namespace api
