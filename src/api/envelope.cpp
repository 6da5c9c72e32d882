// Answer envelope and result-code mapping.
#include "api/envelope.h"

#include <nlohmann/json.hpp>

#include "utils/format_text.h"
#include "utils/json_text.h"

namespace api {

std::string RenderEnvelope(const Envelope& envelope) {
  std::string out = "{\"code\":" + std::to_string(envelope.code);
  if (envelope.dataJson) out += ",\"data\":" + *envelope.dataJson;
  out += ",\"msg\":" + utils::ToJsonText(nlohmann::json(envelope.msg));
  if (envelope.result) out += ",\"result\":" + std::to_string(*envelope.result);
  return out + "}";
}

void WriteEnvelope(Context& context, const Envelope& envelope, int httpStatus) {
  context.Write(httpStatus, kJsonContentType, RenderEnvelope(envelope));
}

std::pair<int, std::string> ErrWrapper(int result) {
  switch (result) {
    case 0:
      return {200, "success"};
    case 1:
      return {502, "发生意外错误"};
    case 3:
      return {500, "网络连接失败"};
    case 4:
      return {501, "软件版本与云盒支持版本不一致"};
    default:
      return {100, utils::FormatText("发生未知错误，错误码: %d", result)};
  }
}

}  // namespace api
