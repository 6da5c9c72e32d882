// The boxes' web API on HTTP port 80: the common answer envelope, the overview and the cloud
// settings.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/error.h"

namespace boxes {

struct ApiResult {
  nlohmann::json data;    // the envelope's "data"
  platform::Error error;  // the HTTP client's failure, or kMalformed for an answer that does not fit
};

// "http://<host>/api/<path>" within timeout; the payload when the envelope's code is 200, else the
// error "设备异常, 错误：<msg>".
ApiResult RequestDeviceApi(const std::string& method, const std::string& host, const std::string& path,
                           const std::map<std::string, std::string>& headers, const std::optional<std::string>& body,
                           std::chrono::nanoseconds timeout);

struct Overview {
  std::optional<nlohmann::json> Baseinfo;   // an object
  std::optional<nlohmann::json> Interface;  // an object
  std::optional<nlohmann::json> Usb;        // an object whose members are all objects
  platform::Error error;
};

void from_json(const nlohmann::json& payload, Overview& overview);

Overview getOverview(const std::string& host, std::chrono::nanoseconds timeout);

// The cloud settings object; an answer whose payload is not an object is an error.
ApiResult getCloud(const std::string& host, const std::string& password, std::chrono::nanoseconds timeout);

// Re-reads an overview payload as an Overview; the error names the member that does not fit.
Overview DecodeOverview(const nlohmann::json& payload);

// Decodes a web API answer body into its payload or an error, as RequestDeviceApi does.
ApiResult DecodeApiResponse(const std::string& body);

}  // namespace boxes
