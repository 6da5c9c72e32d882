// The configuration record and its JSON form, as kept in the configuration file.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace config {

// A list that has never held an entry is stored as null, which differs from a stored [].
using TextList = std::optional<std::vector<std::string>>;

constexpr int64_t kDefaultConnectTimeout = 5000000000;  // nanoseconds

struct ServiceConfig {
  bool autoStart = false;
  TextList manualBox;
  TextList autoConnectList;
  TextList autoDisconnectList;
  int64_t connectTimeout = 0;  // nanoseconds; 0 or less means no limit

  bool operator==(const ServiceConfig& o) const {
    return autoStart == o.autoStart && manualBox == o.manualBox && autoConnectList == o.autoConnectList &&
           autoDisconnectList == o.autoDisconnectList && connectTimeout == o.connectTimeout;
  }
};

// The record written at creation: no lists, a 5 s limit.
ServiceConfig DefaultConfig();

// The record as a JSON object with the members in file order.
nlohmann::ordered_json ConfigToJson(const ServiceConfig& record);

// Compact JSON text in file order, with <, > and & escaped.
std::string EncodeConfig(const ServiceConfig& record);

// Decodes JSON text into an existing record: members are matched without regard to ASCII letter
// case, unknown members are ignored, absent members keep their values, and null empties a list
// while leaving other members as they are. A failure is kMalformed, its text the one the
// configuration's callers show; on failure the record may be partly changed, so decode into a copy when that matters.
platform::Error DecodeConfigInto(std::string_view text, ServiceConfig& record);

}  // namespace config
