// Decoding the service's answers with a bound on their nesting.
#include <exception>

#include "api_client.h"

namespace cli {
namespace {

struct TooDeep : std::exception {
  const char* what() const noexcept override { return "JSON nested too deeply"; }
};

}  // namespace

std::optional<nlohmann::ordered_json> DecodeBoundedJson(std::string_view text, std::string& error) {
  // The parser keeps its own stack, so the bound is checked before a deep tree exists; the
  // tree's copy and dump recurse once per level.
  const auto bound = [](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
    if (depth > kMaxJsonDepth) throw TooDeep();
    return true;
  };
  try {
    return nlohmann::ordered_json::parse(text.begin(), text.end(), bound);
  } catch (const TooDeep& e) {
    error = e.what();
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
  }
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> DecodeEnvelope(std::string_view body, std::string& error) {
  auto envelope = DecodeBoundedJson(body, error);
  if (!envelope) return std::nullopt;
  const auto code = envelope->find("code");
  if (!envelope->is_object() || code == envelope->end() || !code->is_number_integer()) {
    error = "not an answer of the bramble service";
    return std::nullopt;
  }
  const auto msg = envelope->find("msg");
  if (msg != envelope->end() && !msg->is_string()) {
    error = "not an answer of the bramble service";
    return std::nullopt;
  }
  return envelope;
}

std::string QueryEscape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace cli
