// JSON decoding with Go's bounds and repairs: a pass over the text, then a tree builder of our own.
#include "json/json_decode.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "utils/utf8.h"

namespace json_codec {
namespace {

platform::Error Malformed(std::string message) {
  return platform::Error::Bare(platform::ErrorKind::kMalformed, std::move(message));
}

// Go's quoting of a byte in its syntax errors: 'x', or '\x00' for what is not printable.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  char text[16];
  std::snprintf(text, sizeof text, c >= 0x20 && c < 0x7F ? "'%c'" : "'\\x%02x'", c);
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at text[i] (the backslash), or nothing.
std::optional<unsigned> EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int digit = HexValue(text[k]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

// Copies the text with lone surrogate escapes turned into \ufffd, and checks what the parser
// must never see: a byte-order mark, nesting beyond the limit, NUL bytes (the parser takes one
// for the end of its input). Stops after the first value when the rest is not read.
platform::Error PrepareText(std::string_view text, JsonRest rest, std::string& out) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    return Malformed("invalid character " + QuoteChar(0xEF) + " looking for beginning of value");
  out.clear();
  out.reserve(text.size());
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') return Malformed("invalid character " + QuoteChar(0) + " in JSON text");
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\') {
        const auto unit = EscapedUnit(text, i);
        if (unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
          const auto low = *unit < 0xDC00 ? EscapedUnit(text, i + 6) : std::nullopt;
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            out.append(text.substr(i, 12));
            i += 11;
          } else {
            out += "\\ufffd";
            i += 5;
          }
          continue;
        }
        // Any other escape goes to the parser as it is, the escaped character with it.
        out += c;
        if (i + 1 < text.size()) {
          if (text[i + 1] == '\0') return Malformed("invalid character " + QuoteChar(0) + " in string escape code");
          out += text[++i];
        }
        continue;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return Malformed("invalid character " + QuoteChar(c) + " exceeded max depth");
    } else if ((c == ']' || c == '}') && depth > 0 && --depth == 0 && rest == JsonRest::kIgnored) {
      out += c;
      return {};
    }
    out += c;
  }
  return {};
}

// Builds the tree from the parser's events. Unlike the library's own builder, a member name that
// comes again is moved to its later place, as Go applies members in the order they come. Given a
// list, it puts the top-level object's members there, each as it came, and leaves the object empty.
template <class Json>
class TreeBuilder {
 public:
  using Integer = typename Json::number_integer_t;
  using Unsigned = typename Json::number_unsigned_t;
  using Float = typename Json::number_float_t;
  using Text = typename Json::string_t;
  using Members = std::vector<std::pair<std::string, Json>>;

  explicit TreeBuilder(Members* topMembers = nullptr) : topMembers_(topMembers) {}

  bool null() { return Put(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return Put(Json(value)) != nullptr; }
  bool number_integer(Integer value) { return Put(Json(value)) != nullptr; }
  bool number_unsigned(Unsigned value) { return Put(Json(value)) != nullptr; }
  bool number_float(Float value, const Text&) { return Put(Json(value)) != nullptr; }
  bool string(Text& value) { return Put(Json(std::move(value))) != nullptr; }
  bool binary(typename Json::binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(Text& name) {
    if (topMembers_ && open_.size() == 1) {
      // The list grows only here, while no member of the object is open.
      topMembers_->emplace_back(name, Json());
      member_ = &topMembers_->back().second;
      return true;
    }
    Json& object = *open_.back();
    object.erase(name);
    member_ = &object[name];
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  Json& Root() { return root_; }
  const std::string& ErrorText() const { return error_; }

 private:
  // Where the value goes: the root, the end of the open array, or the member just named. Pointers
  // into a container stay valid: nothing is added to it while one of its members is open.
  Json* Put(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool Open(Json&& container) {
    if (open_.size() >= kMaxJsonDepth) return false;  // the text pass has refused this already
    open_.push_back(Put(std::move(container)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  Members* topMembers_;
  std::string error_;
};

template <class Json>
platform::Result<Json> Decode(std::string_view text, JsonRest rest, typename TreeBuilder<Json>::Members* topMembers = nullptr) {
  std::string prepared;
  if (platform::Error refused = PrepareText(utils::ReplaceInvalidUtf8(text), rest, prepared)) return refused;
  TreeBuilder<Json> builder(topMembers);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(prepared, &builder, Json::input_format_t::json, rest == JsonRest::kMustBeEmpty);
  } catch (const nlohmann::json::exception& e) {  // the library's own errors
    return Malformed(e.what());
  } catch (const std::exception& e) {  // memory running out
    return platform::Error::Bare(platform::ErrorKind::kInternal, e.what());
  }
  if (!parsed) return Malformed(builder.ErrorText().empty() ? "invalid JSON" : builder.ErrorText());
  return std::move(builder.Root());
}

}  // namespace

platform::Result<nlohmann::json> DecodeJson(std::string_view text, JsonRest rest) { return Decode<nlohmann::json>(text, rest); }

platform::Result<nlohmann::ordered_json> DecodeOrderedJson(std::string_view text, JsonRest rest) {
  return Decode<nlohmann::ordered_json>(text, rest);
}

platform::Result<JsonMembers> DecodeJsonMembers(std::string_view text, JsonRest rest) {
  JsonMembers decoded;
  platform::Result<nlohmann::json> value = Decode<nlohmann::json>(text, rest, &decoded.members);
  if (!value) return value.Failure();
  decoded.value = std::move(*value);
  return decoded;
}

}  // namespace json_codec
