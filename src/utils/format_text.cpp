// Go-style printf formatting for log texts.
#include "utils/format_text.h"

#include "utils/utf8.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace utils {
namespace {

// Go prints floats for %v in their shortest form, switching to an exponent only outside
// 1e-4 <= |x| < 1e21.
std::string FormatFloatShortest(double value) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same value. This
  // form is made first because it shows the decimal exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const auto e = text.find('e');
  if (e == std::string::npos) return text;  // inf or nan
  const int exponent = std::stoi(text.substr(e + 1));
  if (exponent < -4 || exponent >= 21) {
    std::string mantissa = text.substr(0, e);
    std::string digits = std::to_string(exponent < 0 ? -exponent : exponent);
    // The conversion through int dropped the leading zero, and the exponent needs at least two
    // digits: 0.00001 prints as 1e-05.
    if (digits.size() < 2) digits = "0" + digits;
    return mantissa + (exponent < 0 ? "e-" : "e+") + digits;
  }
  // Exponents from -4 to 20 keep this form short, well within buf.
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string PlainText(const FormatArg& arg) {
  struct Visitor {
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return FormatFloatShortest(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const std::string& v) const { return v; }
  };
  return std::visit(Visitor{}, arg);
}

// The cases follow the order of the alternatives in FormatArg; a change there must be made here
// too, and in FormatOne's integer test.
const char* KindName(const FormatArg& arg) {
  switch (arg.index()) {
    case 0:
      return "int";
    case 1:
      return "uint";
    case 2:
      return "float64";
    case 3:
      return "bool";
    default:
      return "string";
  }
}

// Text is written as two digits per byte, "hi" as 6869. Integers are written as sign and
// magnitude, -255 as -ff, not as two's complement.
std::string Hex(const FormatArg& arg, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  if (auto* s = std::get_if<std::string>(&arg)) {
    for (unsigned char c : *s) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
  uint64_t magnitude = 0;
  bool negative = false;
  if (auto* i = std::get_if<int64_t>(&arg)) {
    negative = *i < 0;
    // Negated as unsigned, because the lowest int64_t has no positive counterpart.
    magnitude = negative ? 0 - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i);
  } else if (auto* u = std::get_if<uint64_t>(&arg)) {
    magnitude = *u;
  } else {
    return "%!x(" + std::string(KindName(arg)) + "=" + PlainText(arg) + ")";
  }
  // The body runs at least once, so zero prints as "0".
  do {
    out.insert(out.begin(), digits[magnitude & 15]);
    magnitude >>= 4;
  } while (magnitude != 0);
  return negative ? "-" + out : out;
}

std::string Pad(std::string text, size_t width, bool zero) {
  // Width is a minimum counted in bytes; longer text is never cut.
  if (text.size() >= width) return text;
  const size_t fill = width - text.size();
  if (zero) {
    // Zeros go after a minus sign: -42 with %05d becomes -0042.
    const size_t at = (!text.empty() && text[0] == '-') ? 1 : 0;
    text.insert(at, fill, '0');
    return text;
  }
  return std::string(fill, ' ') + text;
}

std::string FormatOne(char verb, const FormatArg& arg, int precision) {
  const bool isText = std::holds_alternative<std::string>(arg);
  // Indexes 0 and 1 are the signed and unsigned integers.
  const bool isInteger = arg.index() <= 1;
  switch (verb) {
    case 'v':
      return PlainText(arg);
    case 's':
      if (isText) return std::get<std::string>(arg);
      // A verb that does not suit its argument falls through to the error text at the end, so the
      // value still shows: %d with "abc" gives %!d(string=abc).
      break;
    case 'd':
      if (isInteger) return PlainText(arg);
      break;
    case 'q':
      if (isText) return QuoteText(std::get<std::string>(arg));
      break;
    case 'x':
    case 'X':
      return Hex(arg, verb == 'X');
    case 'f':
      if (auto* d = std::get_if<double>(&arg)) {
        char buf[512];
        // A negative precision means the format gave none, and six decimals are used.
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, *d);
        return buf;
      }
      break;
    default:
      break;
  }
  return std::string("%!") + verb + "(" + KindName(arg) + "=" + PlainText(arg) + ")";
}

}  // namespace

// Walks the format once, copying plain characters and parsing each directive as zero flag, width,
// precision, verb. Arguments are taken strictly in order; next counts those used, and %% takes
// none.
std::string FormatTextArgs(std::string_view format, const std::vector<FormatArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    size_t j = i + 1;
    bool zero = false;
    // Only the first 0 is the flag; the digits after it are the width, so %02d is zero padding to
    // width 2.
    if (j < format.size() && format[j] == '0') {
      zero = true;
      ++j;
    }
    size_t width = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') width = width * 10 + (format[j++] - '0');
    int precision = -1;
    if (j < format.size() && format[j] == '.') {
      // A point without digits means precision 0, so %.f prints no decimals.
      precision = 0;
      while (++j < format.size() && format[j] >= '0' && format[j] <= '9') precision = precision * 10 + (format[j] - '0');
    }
    // The format ended inside a directive: "50%" gives 50%!(NOVERB). Unused arguments are still
    // listed below.
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[j];
    // The loop's own increment then steps past the verb.
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += Pad(FormatOne(verb, args[next++], precision), width, zero);
  }
  // Arguments left over are appended with their kinds, as in %!(EXTRA int=3, string=x), so a
  // mismatched call still loses no value.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += std::string(KindName(args[k])) + "=" + PlainText(args[k]);
    }
    out += ")";
  }
  return out;
}

namespace {

#include "printable_ranges.inc"

// Whether Go's %q writes the character as it is: letters, marks, numbers, punctuation and symbols.
bool IsPrintableRune(uint32_t rune) {
  const auto* end = std::end(kPrintableRanges);
  // Finds the first range that starts after rune; only the one before it can hold rune. This needs
  // the table sorted by first, without overlaps.
  const auto* range =
      std::upper_bound(std::begin(kPrintableRanges), end, rune, [](uint32_t r, const auto& entry) { return r < entry.first; });
  return range != std::begin(kPrintableRanges) && rune <= (range - 1)->last;
}

}  // namespace

// ASCII is handled a byte at a time and the rest a decoded character at a time, so each branch
// must advance i by exactly what it consumed.
std::string QuoteText(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          // Control characters without a short escape, and DEL, print as two hex digits: 0x1B
          // becomes \x1b.
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t length = DecodeUtf8(text, i, rune);
    // No valid character starts here. Only this byte is escaped, and decoding resumes at the next
    // one.
    if (length == 0) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    if (IsPrintableRune(rune)) {
      out.append(text.substr(i, length));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, rune > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(rune));
      out += buf;
    }
    i += length;
  }
  return out + "\"";
}

}  // namespace utils
