// Compact JSON text in the form the front-end and the configuration file expect.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace json_codec {

// Compact JSON as Go's encoder writes it: <, >, & and the two JavaScript line separators escaped
// as \u sequences, so that texts are safe to embed in HTML and script; control characters other
// than \n, \r and \t as \u00XX; each byte that is not part of valid UTF-8 as \ufffd.
std::string ToJsonText(const nlohmann::json& value);
std::string ToJsonText(const nlohmann::ordered_json& value);

}  // namespace json_codec
