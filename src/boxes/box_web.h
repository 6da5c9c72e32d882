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

// "http://<host>/api/<path>" within timeout: the envelope's "data" when its code is 200, else the
// error "设备异常, 错误：<msg>". A failure is the HTTP client's, or kMalformed for an answer that
// does not fit.
platform::Result<nlohmann::json> RequestDeviceApi(const std::string& method, const std::string& host, const std::string& path,
                                                  const std::map<std::string, std::string>& headers,
                                                  const std::optional<std::string>& body, std::chrono::nanoseconds timeout);

struct Overview {
  std::optional<nlohmann::json> baseInfo;       // an object
  std::optional<nlohmann::json> interfaceInfo;  // an object
  std::optional<nlohmann::json> usb;            // an object whose members are all objects
};

platform::Result<Overview> FetchOverview(const std::string& host, std::chrono::nanoseconds timeout);

// The cloud settings object; an answer whose payload is not an object is an error.
platform::Result<nlohmann::json> FetchCloudSettings(const std::string& host, const std::string& password,
                                                    std::chrono::nanoseconds timeout);

// Reads an overview payload as an Overview. A member that does not fit fails the whole overview
// with kMalformed and Go's wording, which the box list logs ("json: cannot read array as the
// object Overview.usb").
platform::Result<Overview> DecodeOverview(const nlohmann::json& payload);

// Decodes a web API answer body into its payload or an error, as RequestDeviceApi does.
platform::Result<nlohmann::json> DecodeApiResponse(const std::string& body);

}  // namespace boxes
