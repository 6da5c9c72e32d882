// Compact, HTML-safe JSON text.
#include "utils/json_text.h"

namespace utils {

std::string EscapeHtmlInJson(const std::string& json) {
  // Outside strings, JSON text never holds these characters or a backslash, so replacing them
  // everywhere only touches string contents.
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '\\' && i + 1 < json.size()) {
      // Escapes are copied whole, so that an escaped backslash is never read as the start of one.
      // Go writes backspace and form feed as \u0008 and \u000c; stored files keep its bytes.
      const char escaped = json[++i];
      out += escaped == 'b' ? "\\u0008" : escaped == 'f' ? "\\u000c" : std::string{c, escaped};
    } else if (c == '<') {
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
