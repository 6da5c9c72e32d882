// URL percent-decoding.
#include "api/url_encoding.h"

namespace api {
namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Plus { kIsSpace, kIsPlus };

std::optional<std::string> PercentDecode(std::string_view text, Plus plus) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plus == Plus::kIsSpace && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> DecodeQueryComponent(std::string_view text) { return PercentDecode(text, Plus::kIsSpace); }

std::optional<std::string> DecodePathComponent(std::string_view text) { return PercentDecode(text, Plus::kIsPlus); }

ValueLists ParseQuery(std::string_view raw, std::string* error) {
  ValueLists out;
  auto fail = [&](std::string text) {
    if (error && error->empty()) *error = std::move(text);
  };
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      fail("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = DecodeQueryComponent(pair.substr(0, eq));
    auto value = DecodeQueryComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      fail("invalid URL escape in query");
      continue;
    }
    out[*key].push_back(*value);
  }
  return out;
}

}  // namespace api
