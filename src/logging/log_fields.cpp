// Rendering of log-entry fields.
#include "logging/log_fields.h"

#include <charconv>

namespace logging {
namespace {
std::string Dump(const nlohmann::json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Printable ASCII other than the quote and the backslash: the library writes such a text as it stands.
bool IsPlainText(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') return false;
  }
  return true;
}

// Appends the text as Dump would write it, without building a JSON value for the common case.
void AppendQuoted(std::string& out, const std::string& text) {
  if (!IsPlainText(text)) {
    out += Dump(nlohmann::json(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// Appends the value as Dump would write it; texts and integers skip the library's serializer.
void AppendValue(std::string& out, const nlohmann::json& value) {
  char digits[24];
  if (value.is_string()) return AppendQuoted(out, value.get_ref<const std::string&>());
  if (value.is_number_unsigned()) {
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value.get<uint64_t>()).ptr);
  } else if (value.is_number_integer()) {
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value.get<int64_t>()).ptr);
  } else {
    out += Dump(value);
  }
}
}  // namespace

std::string FormatSecondsFixed(double seconds) {
  char buf[400];
  auto end = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  return std::string(buf, end.ptr);
}

std::string RenderFields(const std::vector<Field>& fields) {
  std::string out = "{";
  out.reserve(128);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    AppendQuoted(out, fields[i].key);
    out += ": ";
    if (fields[i].seconds) {
      out += FormatSecondsFixed(*fields[i].seconds);
    } else {
      AppendValue(out, fields[i].value);
    }
  }
  return out + "}";
}

nlohmann::json FieldsToJson(const std::vector<Field>& fields) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& field : fields) out[field.key] = field.value;
  return out;
}

}  // namespace logging
