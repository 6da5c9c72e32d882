// Decoding of POST bodies by their declared content type: JSON, URL-encoded or multipart forms.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/http_types.h"
#include "platform/error.h"

namespace api {

// A map of texts: a JSON object of texts for "application/json"; otherwise the form fields of a
// URL-encoded or multipart body together with the URL's query parameters, the last value of a
// repeated field winning. A body that cannot be decoded fails with kMalformed ("EOF" for an empty
// JSON body, as Go's decoder says).
platform::Result<std::map<std::string, std::string>> DecodeTextMap(const Request& request);

// A JSON object of any values; only "application/json" bodies can give one.
platform::Result<nlohmann::json> DecodeValueMap(const Request& request);

// DecodeTextMap and DecodeValueMap for endpoints: when the body cannot be decoded they answer
// HTTP 400 with the envelope {"code":502,"msg":"json格式错误"} and give nothing.
std::optional<std::map<std::string, std::string>> BindTextMap(Context& context);
std::optional<nlohmann::json> BindValueMap(Context& context);

// The media type of the Content-Type header as the router compares it: the text before the first
// ';' or blank.
std::string BareContentType(const Request& request);

}  // namespace api
