// Rendering of log-entry fields.
#include "logging/log_fields.h"

#include <charconv>

namespace logging {
namespace {
std::string Dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string FormatSecondsFixed(double seconds) {
  char buf[400];
  auto end = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  return std::string(buf, end.ptr);
}

std::string RenderFields(const std::vector<Field>& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += Dump(fields[i].key) + ": ";
    out += fields[i].seconds ? FormatSecondsFixed(*fields[i].seconds) : Dump(fields[i].value);
  }
  return out + "}";
}

nlohmann::json FieldsToJson(const std::vector<Field>& fields) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& field : fields) out[field.key] = field.value;
  return out;
}

}  // namespace logging
