// Typed fields of a service-log entry and their rendering as the entry's JSON column.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace logging {

struct Field {
  std::string key;
  nlohmann::json value;
  std::optional<double> seconds;  // set for durations, which render as seconds with a fraction

  static Field Int(std::string key, int64_t value) { return {std::move(key), value, std::nullopt}; }
  static Field Text(std::string key, std::string value) { return {std::move(key), std::move(value), std::nullopt}; }
  // An error is written as its message text.
  static Field Error(std::string key, std::string message) { return Text(std::move(key), std::move(message)); }
  static Field Any(std::string key, nlohmann::json value) { return {std::move(key), std::move(value), std::nullopt}; }
  static Field Duration(std::string key, std::chrono::nanoseconds value) {
    const double secs = std::chrono::duration<double>(value).count();
    return {std::move(key), secs, secs};
  }
};

// {"k": v, "k2": v2}: ": " after each key and ", " between members, in the order given.
std::string RenderFields(const std::vector<Field>& fields);

// The fields as a JSON object, for the error-reporting tee.
nlohmann::json FieldsToJson(const std::vector<Field>& fields);

// Shortest decimal form without an exponent, as durations are written.
std::string FormatSecondsFixed(double seconds);

}  // namespace logging
