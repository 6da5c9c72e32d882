// Compact, HTML-safe JSON text.
#include "utils/json_text.h"

namespace utils {

std::string EscapeHtmlInJson(const std::string& json) {
  // Outside strings, JSON text never holds these characters, so replacing them everywhere only
  // touches string contents.
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ToJsonText(const nlohmann::json& value) {
  return EscapeHtmlInJson(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string ToJsonText(const nlohmann::ordered_json& value) {
  return EscapeHtmlInJson(
      value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace utils
