// Compact JSON text in the form the front-end and the configuration file expect.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace utils {

// Compact JSON with <, >, & and the two JavaScript line separators escaped as \u sequences, and
// invalid UTF-8 replaced by U+FFFD, so that texts are safe to embed in HTML and script; backspace
// and form feed are written as \u0008 and \u000c, as Go writes them.
std::string ToJsonText(const nlohmann::json& value);
std::string ToJsonText(const nlohmann::ordered_json& value);

// Applies the escaping above to JSON text that is already compact.
std::string EscapeHtmlInJson(const std::string& json);

}  // namespace utils
