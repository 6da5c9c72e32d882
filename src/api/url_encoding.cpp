// URL percent-decoding.
#include "api/url_encoding.h"

#include <utility>

namespace api {
namespace {

using platform::Error;
using platform::ErrorKind;

// Decodes percent-escaped URL text and splits query strings into lists of values per key. Both
// query parsers take their pairs from SplitPairs, which keeps a failed pair in its place among the
// decoded ones; ParseQuery skips such a pair, while ParseQueryStrictly returns its failure. A '+'
// becomes a space in query text and stays a '+' in path text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Plus { kIsSpace, kIsPlus };

platform::Result<std::string> PercentDecode(std::string_view text, Plus plus) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must lie within the text: for "%4" i + 2 is 2, equal to the size, so it fails
      // before text[2] is read.
      if (i + 2 >= text.size()) return Error::Bare(ErrorKind::kMalformed, "invalid URL escape");
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return Error::Bare(ErrorKind::kMalformed, "invalid URL escape");
      // "%2F" gives 2 * 16 + 15 = 47, a '/'. The decoded byte is not scanned again, so "%2541"
      // ends as "%41".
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

using Pair = std::pair<std::string, std::string>;

platform::Result<Pair> DecodePair(std::string_view pair) {
  // Texts a form's sender may see in the answer: Go's url.ParseQuery words them so.
  if (pair.find(';') != std::string_view::npos) return Error::Bare(ErrorKind::kMalformed, "invalid semicolon separator in query");
  // Only the first '=' splits, and before decoding, so an escaped "%3D" stays inside its key or
  // value. "a=b=c" gives "a" and "b=c"; "a" alone gives an empty value.
  const auto eq = pair.find('=');
  auto key = DecodeQueryComponent(pair.substr(0, eq));
  auto value = DecodeQueryComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  if (!key || !value) return Error::Bare(ErrorKind::kMalformed, "invalid URL escape in query");
  return Pair{std::move(*key), std::move(*value)};
}

// Every non-empty pair of raw in order, decoded or with its problem.
std::vector<platform::Result<Pair>> SplitPairs(std::string_view raw) {
  std::vector<platform::Result<Pair>> pairs;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (!pair.empty()) pairs.push_back(DecodePair(pair));
  }
  return pairs;
}

}  // namespace

platform::Result<std::string> DecodeQueryComponent(std::string_view text) { return PercentDecode(text, Plus::kIsSpace); }

platform::Result<std::string> DecodePathComponent(std::string_view text) { return PercentDecode(text, Plus::kIsPlus); }

ValueLists ParseQuery(std::string_view raw) {
  ValueLists out;
  for (auto& pair : SplitPairs(raw)) {
    if (pair) out[pair->first].push_back(std::move(pair->second));
  }
  return out;
}

platform::Result<ValueLists> ParseQueryStrictly(std::string_view raw) {
  ValueLists out;
  for (auto& pair : SplitPairs(raw)) {
    // The first failure in query order wins, and the values gathered so far are dropped.
    if (!pair) return pair.Failure();
    out[pair->first].push_back(std::move(pair->second));
  }
  return out;
}

}  // namespace api
