// POST body decoding.
#include "api/body_decoding.h"

#include <sstream>

#include "api/envelope.h"
#include "api/url_encoding.h"
#include "json/json_decode.h"
#include "utils/text.h"

namespace api {
namespace {

using platform::Error;
using platform::Result;
using utils::AsciiLower;

// Turns a request into a map of texts or a JSON object, with the Content-Type header choosing the
// decoder. BindTextMap and BindValueMap wrap DecodeTextMap and DecodeValueMap and turn a failure
// into the HTTP answer. A body declared as JSON is read on its own and the query is left out; for
// DecodeTextMap, anything else goes through CollectFormValues, which merges query and form fields.
// The order of that merge matters, since the last value of a name is the one kept.
constexpr const char* kJson = "application/json";
constexpr const char* kUrlEncoded = "application/x-www-form-urlencoded";
constexpr const char* kMultipart = "multipart/form-data";

// Strips blanks and tabs only. The early return is needed because substr would throw when begin is
// npos.
std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Media type (lower case) and the value of one parameter of a header like Content-Type.
std::string HeaderParameter(const std::string& header, const std::string& name) {
  // The parameter's name is lower-cased before the comparison, so callers must pass name in lower
  // case. An absent parameter and an empty one both give "".
  std::istringstream parts(header);
  std::string part;
  // Drops the text before the first ';' (the media type or disposition), so that the loop sees
  // parameters only.
  std::getline(parts, part, ';');
  while (std::getline(parts, part, ';')) {
    const auto eq = part.find('=');
    if (eq == std::string::npos || AsciiLower(Trim(part.substr(0, eq))) != name) continue;
    std::string value = Trim(part.substr(eq + 1));
    // The size check keeps a lone quote mark from counting as both the opening and the closing
    // one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return "";
}

// Without a ';' find gives npos, and substr then takes the whole header.
std::string MediaType(const std::string& header) { return AsciiLower(Trim(header.substr(0, header.find(';')))); }

Error Malformed(std::string text) { return Error::Bare(platform::ErrorKind::kMalformed, std::move(text)); }

// Reads the first JSON value of the body; like a streaming decoder, text after it is not read.
// An object's members come one by one, as Go's decoder fills a map with them.
Result<json_codec::JsonMembers> DecodeFirstJsonValue(const std::string& body) {
  // A body of nothing but white space is caught before the JSON decoder, so that the failure text
  // is "EOF".
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Malformed("EOF");
  return json_codec::DecodeJsonMembers(body, json_codec::JsonRest::kIgnored);
}

// Field values of a multipart/form-data body; file parts are not form fields.
Error ParseMultipart(const std::string& body, const std::string& boundary, ValueLists& fields) {
  if (boundary.empty()) return Malformed("no multipart boundary param in Content-Type");
  const std::string delimiter = "--" + boundary;
  // Text before the first delimiter is skipped.
  size_t at = body.find(delimiter);
  if (at == std::string::npos) return Malformed("multipart: NextPart: EOF");
  for (;;) {
    // Each round starts with at on a delimiter. After this step at is at most body.size(), so the
    // compares below cannot throw; a tail that is too short just compares unequal.
    at += delimiter.size();
    if (body.compare(at, 2, "--") == 0) return {};  // closing delimiter
    if (body.compare(at, 2, "\r\n") != 0) break;
    const size_t headersEnd = body.find("\r\n\r\n", at + 2);
    if (headersEnd == std::string::npos) break;
    // The line break before a delimiter belongs to the delimiter, so it is searched for as part of
    // it and stays out of the field's value.
    const size_t next = body.find("\r\n" + delimiter, headersEnd + 4);
    if (next == std::string::npos) break;
    std::string name, filename;
    std::istringstream headers(body.substr(at + 2, headersEnd - at - 2));
    for (std::string line; std::getline(headers, line);) {
      // getline splits at '\n' and leaves the '\r' of each header line behind.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos || AsciiLower(Trim(line.substr(0, colon))) != "content-disposition") continue;
      const std::string value = line.substr(colon + 1);
      name = HeaderParameter(value, "name");
      filename = HeaderParameter(value, "filename");
    }
    if (!name.empty() && filename.empty()) fields[name].push_back(body.substr(headersEnd + 4, next - headersEnd - 4));
    // Steps over the line break only, which puts at on the delimiter again for the next round.
    at = next + 2;
  }
  // Reached when a delimiter is followed by neither "--" nor a line break, when a part's headers
  // do not end, or when no delimiter follows a part. Fields read so far stay in the map, but the
  // caller drops it on failure.
  return Malformed("multipart: malformed body");
}

// All form values in the order a form decoder sees them: for URL-encoded bodies the body's values
// come before the query's; multipart values come after the query's.
Result<ValueLists> CollectFormValues(const Request& request) {
  const std::string header = request.Header("Content-Type");
  const std::string media = MediaType(header);
  ValueLists query = ParseQuery(request.rawQuery);
  if (media == kUrlEncoded) {
    auto parsed = ParseQueryStrictly(request.body);
    if (!parsed) return parsed.Failure();
    ValueLists values = std::move(*parsed);
    // For body ip=a and query ip=b the list is a, b, so DecodeTextMap keeps b: here the query wins
    // over the body.
    for (auto& [key, list] : query) values[key].insert(values[key].end(), list.begin(), list.end());
    return values;
  }
  if (media == kMultipart) {
    // Passing query as the target appends the body's values after the query's, so here the body
    // wins.
    if (Error refused = ParseMultipart(request.body, HeaderParameter(header, "boundary"), query)) return refused;
  }
  return query;
}

}  // namespace

// Unlike MediaType this keeps the letter case, so "application/json; charset=utf-8" counts as JSON
// but "Application/JSON" does not.
std::string BareContentType(const Request& request) {
  const std::string header = request.Header("Content-Type");
  return header.substr(0, header.find_first_of("; "));
}

Result<std::map<std::string, std::string>> DecodeTextMap(const Request& request) {
  std::map<std::string, std::string> out;
  if (BareContentType(request) == kJson) {
    const auto decoded = DecodeFirstJsonValue(request.body);
    if (!decoded) return decoded.Failure();
    const nlohmann::json& value = decoded->value;
    // A JSON null gives an empty map, not a failure.
    if (value.is_null()) return out;
    if (!value.is_object()) return Malformed(std::string("cannot decode ") + value.type_name() + " into a map of texts");
    // A name given twice must be a text both times, though only the last one is kept.
    for (const auto& [key, member] : decoded->members) {
      if (!member.is_string() && !member.is_null()) {
        return Malformed(std::string("cannot decode ") + member.type_name() + " into the text member \"" + key + "\"");
      }
      // A null member becomes an empty text, and as a later duplicate it replaces the text before
      // it.
      out[key] = member.is_string() ? member.get<std::string>() : "";
    }
    return out;
  }
  const auto values = CollectFormValues(request);
  if (!values) return values.Failure();
  for (const auto& [key, list] : *values) {
    // back() on an empty list would be undefined, so a name without values is left out.
    if (!list.empty()) out[key] = list.back();
  }
  return out;
}

Result<nlohmann::json> DecodeValueMap(const Request& request) {
  if (BareContentType(request) != kJson) return Malformed("cannot convert to map of strings");
  auto decoded = DecodeFirstJsonValue(request.body);
  if (!decoded) return decoded.Failure();
  const nlohmann::json& value = decoded->value;
  if (value.is_null()) return nlohmann::json::object();
  if (!value.is_object()) return Malformed(std::string("cannot decode ") + value.type_name() + " into a map");
  nlohmann::json object = nlohmann::json::object();
  for (auto& [key, member] : decoded->members) object[key] = std::move(member);  // the last one wins
  return object;
}

namespace {
// The decoder's own reason is not passed on; callers see the same answer for each kind of failure.
void AnswerUndecodableBody(Context& context) { WriteEnvelope(context, {502, "json格式错误", {}, {}}, 400); }
}  // namespace

// An empty result means the answer is already written, so the endpoint must return without writing
// another.
std::optional<std::map<std::string, std::string>> BindTextMap(Context& context) {
  auto decoded = DecodeTextMap(context.request);
  if (!decoded) {
    AnswerUndecodableBody(context);
    return std::nullopt;
  }
  return std::move(*decoded);
}

std::optional<nlohmann::json> BindValueMap(Context& context) {
  auto decoded = DecodeValueMap(context.request);
  if (!decoded) {
    AnswerUndecodableBody(context);
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace api
