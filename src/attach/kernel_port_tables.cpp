// Port tables, port choice and port records of the kernel driver.
#include "attach/kernel_port_tables.h"

#include <cstdlib>
#include <sstream>

namespace attach {
namespace {

// Bounds the local bus id of a table line and, after unescaping, the host and bus id of a record.
constexpr size_t kMaxWord = 255;  // a host name is at most 253 bytes, a bus id 31

// Runs of blanks count as one separator, and a carriage return is a blank, so CRLF lines read the
// same. The words are views into line and must not outlive its text.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
    const size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') ++at;
    // Trailing blanks leave start at the end of the line, and no empty word is added for them.
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

// A whole word of digits in base (10 or 16) no greater than limit.
bool Number(std::string_view word, int base, uint64_t limit, uint64_t& value) {
  // Leading zeros are allowed, so "004" reads as 4, but a word over 20 characters is refused
  // whatever its value.
  if (word.empty() || word.size() > 20) return false;
  value = 0;
  for (const char c : word) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checking after each digit keeps value at or below limit before the next multiplication, so
    // with the limits used in this file the 64-bit sum cannot wrap.
    if (value > limit) return false;
  }
  return true;
}

// Calls each with every line, without its newline, until it returns false. A last line lacking a
// newline is still passed, and a final newline adds no empty line.
template <class Each>
void ForEachLine(std::string_view text, Each each) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (!each(text.substr(at, end - at))) return;
    at = end + 1;
  }
}

// Texts go into the file as words between spaces: a byte that would split or end one, and the
// escape itself, are written %XX.
std::string EscapeWord(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string word;
  for (const char c : text) {
    // Without the unsigned cast, a byte from 0x80 up could be negative and kHex would be indexed
    // out of range.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7f || c == '%') {
      word += '%';
      word += kHex[byte >> 4];
      word += kHex[byte & 15];
    } else {
      word += c;
    }
  }
  // A real percent sign is written %25, so the lone one cannot be confused with it.
  return word.empty() ? "%" : word;  // a lone % stands for an empty text
}

// Reverses EscapeWord: "a%20b" gives "a b". On false, text may hold a part of the result and must
// not be used.
bool UnescapeWord(std::string_view word, std::string& text) {
  text.clear();
  if (word == "%") return true;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      text += word[i];
      continue;
    }
    uint64_t byte = 0;
    // Both hex digits must lie inside the word, so a cut "%2" at its end is refused.
    if (i + 2 >= word.size() || !Number(word.substr(i + 1, 2), 16, 0xFF, byte)) return false;
    text += static_cast<char>(byte);
    i += 2;
  }
  return text.size() <= kMaxWord;
}

}  // namespace

std::vector<KernelPort> ParsePortTables(std::string_view text) {
  std::vector<KernelPort> ports;
  ForEachLine(text, [&ports](std::string_view line) {
    const auto words = Words(line);
    // Returning true passes over the line and goes on; the header line fails this test.
    if (words.size() < 7 || (words[0] != "hs" && words[0] != "ss")) return true;
    uint64_t port, state, speed, devid, sockfd;
    // The device id is hexadecimal here, the other numbers decimal. sockfd is read only to check
    // the line's form and is not kept.
    if (!Number(words[1], 10, 0xFFFF, port) || !Number(words[2], 10, 0xFF, state) || !Number(words[3], 10, 0xFF, speed) ||
        !Number(words[4], 16, 0xFFFFFFFF, devid) || !Number(words[5], 10, 0xFFFFFFFF, sockfd) || words[6].size() > kMaxWord) {
      return true;
    }
    ports.push_back({words[0] == "ss", static_cast<int>(port), static_cast<int>(state), static_cast<int>(speed),
                     static_cast<uint32_t>(devid), std::string(words[6])});
    // Returning false at the cap ends the reading, so the result never exceeds kMaxKernelPorts.
    return ports.size() < kMaxKernelPorts;
  });
  return ports;
}

int SpeedToWrite(uint32_t speed) {
  if (speed >= 1 && speed <= 4) return static_cast<int>(speed);
  // Both 5 and 6 become 5, the value FreePortFor takes as the sign for a SuperSpeed port.
  if (speed == 5 || speed == 6) return 5;
  return 0;
}

// tried lets a caller that lost a port to another writer ask again: with free ports 0 and 1 of the
// right kind and 0 in tried, the answer is 1.
std::optional<int> FreePortFor(const std::vector<KernelPort>& ports, int speedToWrite, const std::set<int>& tried) {
  const bool super = speedToWrite == 5;
  for (const auto& port : ports) {
    if (port.super == super && port.state == kPortFree && !tried.count(port.port)) return port.port;
  }
  return std::nullopt;
}

// The pointer goes into ports, so it holds only while that vector lives unchanged; null when no
// port has the number.
const KernelPort* FindPort(const std::vector<KernelPort>& ports, int port) {
  for (const auto& candidate : ports) {
    if (candidate.port == port) return &candidate;
  }
  return nullptr;
}

std::string EncodeRecords(const std::vector<PortRecord>& records) {
  std::ostringstream out;
  out << "# port box busid devid speed vid pid since\n";
  for (const auto& r : records) {
    // devid is written in decimal, unlike in the port tables: 00010002 there is 65538 here.
    // DecodeRecords reads it back in base 10, so the two must change together.
    out << r.port << ' ' << EscapeWord(r.host) << ' ' << EscapeWord(r.busid) << ' ' << r.devid << ' ' << r.speed << ' '
        << r.vendor << ' ' << r.product << ' ' << r.since << '\n';
  }
  return out.str();
}

std::vector<PortRecord> DecodeRecords(std::string_view text) {
  std::vector<PortRecord> records;
  ForEachLine(text, [&records](std::string_view line) {
    const auto words = Words(line);
    std::string host, busid;
    // The heading has nine words, counting the #, so it is dropped by the count of eight.
    if (words.size() != 8 || !UnescapeWord(words[1], host) || !UnescapeWord(words[2], busid)) return true;
    uint64_t port, devid, speed, vendor, product, since;
    if (!Number(words[0], 10, 0xFFFF, port) || !Number(words[3], 10, 0xFFFFFFFF, devid) || !Number(words[4], 10, 6, speed) ||
        !Number(words[5], 10, 0xFFFF, vendor) || !Number(words[6], 10, 0xFFFF, product) ||
        !Number(words[7], 10, 0x7FFFFFFFFFFF, since)) {
      return true;
    }
    records.push_back({static_cast<int>(port), std::move(host), std::move(busid), static_cast<uint32_t>(devid),
                       static_cast<int>(speed), static_cast<uint16_t>(vendor), static_cast<uint16_t>(product),
                       static_cast<int64_t>(since)});
    return records.size() < kMaxKernelPorts;
  });
  return records;
}

std::vector<PortRecord> Reconcile(const std::vector<PortRecord>& records, const std::vector<KernelPort>& ports,
                                  std::vector<PortRecord>& dropped) {
  std::vector<PortRecord> kept;
  for (const auto& record : records) {
    const KernelPort* port = FindPort(ports, record.port);
    // The port number alone is not enough, as the port may have been freed and given to another
    // device. A port missing from the tables also drops its record.
    const bool holds = port && port->state != kPortFree && port->devid == record.devid;
    (holds ? kept : dropped).push_back(record);
  }
  return kept;
}

}  // namespace attach
