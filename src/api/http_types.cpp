// Header and query access on requests.
#include "api/http_types.h"

#include "api/url_encoding.h"
#include "utils/text.h"

namespace api {

// Looks up a request's headers and query parameters by name; header names match without regard to
// ASCII case, and the first of repeated fields wins.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) { return utils::EqualsIgnoringAsciiCase(a, b); }

std::string Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (EqualsIgnoringCase(header.first, name)) return true;
  }
  return false;
}

std::string Request::Query(std::string_view key) const {
  // Parsed anew on each call, with malformed pairs left out: "a=%zz&a=2" gives "2" for a.
  const auto values = ParseQuery(rawQuery);
  const auto it = values.find(std::string(key));
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace api
