// Compact, HTML-safe JSON text, written as Go's encoder writes it.
#include "json/json_text.h"

#include <charconv>
#include <cstdint>

#include "utils/utf8.h"

namespace json_codec {
namespace {

// ASCII that is written as it stands.
bool IsPlainByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&'; }

void AppendText(std::string& out, const std::string& text) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    // Runs of plain ASCII, most texts whole, go in one piece.
    size_t run = i;
    while (run < text.size() && IsPlainByte(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text, i, run - i);
      i = run;
      continue;
    }
    const unsigned char c = text[i];
    uint32_t rune = 0;
    const size_t length = utils::DecodeUtf8(text, i, rune);
    if (length == 0) {
      // Every byte that is not part of valid UTF-8 stands for one replacement character.
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        // Safe to embed in HTML and script.
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(rune >> shift) & 15];
        break;
      default:
        if (rune < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out.append(text, i, length);
        }
    }
    i += length;
  }
  out += '"';
}

// An integer as the library writes it: plain decimal digits.
template <class Integer>
void AppendDecimal(std::string& out, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Nesting is bounded by the decoders (no document from outside is deeper than they allow).
template <class Json>
void Append(std::string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      AppendText(out, value.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        Append(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendText(out, it.key());
        out += ':';
        Append(out, it.value());
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      return AppendDecimal(out, value.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return AppendDecimal(out, value.template get<uint64_t>());
    default:
      // Other numbers in the library's own shortest form.
      out += value.dump();
  }
}

}  // namespace

std::string ToJsonText(const nlohmann::json& value) {
  std::string out;
  Append(out, value);
  return out;
}

std::string ToJsonText(const nlohmann::ordered_json& value) {
  std::string out;
  Append(out, value);
  return out;
}

}  // namespace json_codec
