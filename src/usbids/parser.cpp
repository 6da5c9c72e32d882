// usb.ids parsing and publication.
#include "usbids/parser.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "logging/console.h"
#include "utils/format_text.h"

namespace usbids {
namespace {

// Turns usb.ids text into Tables and publishes them for the whole process. ParseIDs pulls lines
// from a LineReader and hands them to a Parser, which remembers the current section and the latest
// entry of each level, so the order of lines decides what a line belongs to. The first failure
// ends the parse and the partly filled tables are dropped. LoadUSBIDS swaps the finished tables
// into g_tables atomically, and readers take a shared pointer to them through CurrentTables.
constexpr size_t kLineBuffer = 512;

platform::Error Malformed(std::string text) { return platform::Error::Bare(platform::ErrorKind::kMalformed, std::move(text)); }

// Reads lines the way a 512-byte buffered line reader does: a line must fit in the buffer with
// its line feed, and "\r\n" or "\n" is dropped from its end. The stream is read a chunk at a time;
// a line is handed out as a view into the chunk, copied only when it spans two chunks.
class LineReader {
 public:
  // kEnd comes only when nothing is left to hand out; a last line without a line feed is a kLine
  // first.
  enum class Outcome { kLine, kEnd, kTooLong, kReadError };

  explicit LineReader(std::istream& in) : in_(in) {}

  // The line stays valid until the next call.
  Outcome Next(std::string_view& line) {
    // Ends the life of the previous line, which may be a view into this string.
    spanning_.clear();
    for (;;) {
      if (next_ == filled_ && !Refill()) {
        // A failed stream wins over a partly read line, so a cut-off line is not taken for the
        // last one.
        if (in_.bad()) return Outcome::kReadError;
        if (spanning_.empty()) return Outcome::kEnd;
        line = spanning_;  // the last line, without a line feed, stays as it is
        return Outcome::kLine;
      }
      const char* start = chunk_ + next_;
      const size_t available = filled_ - next_;
      const auto* feed = static_cast<const char*>(std::memchr(start, '\n', available));
      const size_t length = feed ? static_cast<size_t>(feed - start) : available;
      // The line feed needs a place too: 511 bytes before it pass and 512 fail, with a carriage
      // return counted among them.
      if (spanning_.size() + length >= kLineBuffer) return Outcome::kTooLong;
      next_ += length;
      if (!feed) {
        // The chunk is used up in the middle of a line, and Refill will overwrite it, so this part
        // has to be copied now.
        spanning_.append(start, length);
        continue;
      }
      ++next_;
      if (spanning_.empty()) {
        line = std::string_view(start, length);
      } else {
        spanning_.append(start, length);
        line = spanning_;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return Outcome::kLine;
    }
  }

 private:
  bool Refill() {
    // The last read usually comes up short and sets the stream's fail state, so the byte count
    // decides whether there is data, not the state.
    in_.read(chunk_, sizeof chunk_);
    filled_ = static_cast<size_t>(in_.gcount());
    next_ = 0;
    return filled_ > 0;
  }

  std::istream& in_;
  char chunk_[16384];
  size_t next_ = 0;
  size_t filled_ = 0;
  std::string spanning_;
};

// strconv.ParseUint(text, 16, 16) and its error texts: the first bad digit or the first digit that
// overflows decides the error.
platform::Error ParseHexId(std::string_view text, uint16_t& out) {
  const auto syntax = [&] { return Malformed("strconv.ParseUint: parsing " + utils::QuoteText(text) + ": invalid syntax"); };
  if (text.empty()) return syntax();
  uint32_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return syntax();
    }
    value = value * 16 + static_cast<uint32_t>(digit);
    // Checked after every digit, so value is at most 0xFFFF before the next step and cannot
    // overflow 32 bits.
    if (value > 0xFFFF) return Malformed("strconv.ParseUint: parsing " + utils::QuoteText(text) + ": value out of range");
  }
  out = static_cast<uint16_t>(value);
  return {};
}

class Parser {
 public:
  // Splits a line into tabs, an optional kind, a hexadecimal id and, after the first two spaces in
  // a row, the name. "C 09  Hub" opens the class section with id 9; a following "\t01  X" names no
  // kind, so it stays in that section as a subclass at level 1.
  platform::Error Line(std::string_view line) {
    const auto split = line.find("  ");
    if (split == std::string_view::npos) return Malformed("malformatted line " + utils::QuoteText(line));
    const std::string_view name = line.substr(split + 2);
    std::string_view head = line.substr(0, split);
    size_t level = 0;
    while (level < head.size() && head[level] == '\t') ++level;
    head.remove_prefix(level);
    std::string_view idText = head;
    const auto space = head.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view kind = head.substr(0, space);
      block_ = kind.empty() ? Block::kVendor : kind == "C" ? Block::kClass : Block::kOther;
      idText = head.substr(space + 1);
    }
    uint16_t id = 0;
    // Ids are checked in the sections that are not kept as well, so a bad id there still fails the
    // list.
    if (const platform::Error idError = ParseHexId(idText, id)) {
      return Malformed("malformatted id " + utils::QuoteText(idText) + ": " + idError.Message());
    }
    if (block_ == Block::kOther) return {};  // other sections are not kept
    // Has to come before any Add call, since those do not check the bounds.
    if (!tables.HasRoomFor(name)) {
      return platform::Error::Bare(platform::ErrorKind::kTooLarge,
                                   utils::FormatText("the list is larger than the service holds (%d entries, %d MiB of names)",
                                                     Tables::kMaxEntries, Tables::kMaxNameBytes >> 20));
    }
    if (block_ == Block::kVendor) return VendorLine(level, id, name);
    return ClassLine(level, static_cast<usbids::ClassCode>(id & 0xFF), name);
  }

  Tables tables;

 private:
  // Which section a line belongs to: a line that names a kind sets it for the lines after it.
  enum class Block { kVendor, kClass, kOther };

  platform::Error VendorLine(size_t level, usbids::UsbId id, std::string_view name) {
    switch (level) {
      case 0:
        vendor_ = tables.AddVendor(id, name);
        // Without this, an interface line right after a new vendor would land under the previous
        // vendor's last product instead of failing.
        product_.reset();
        return {};
      case 1:
        if (!vendor_) return Malformed("product line without vendor line");
        product_ = tables.AddProduct(*vendor_, id, name);
        return {};
      case 2:
        if (!product_) return Malformed("interface line without device line");
        tables.AddInterface(*product_, id, name);
        return {};
      default:
        return Malformed("too many levels of nesting for vendor block");
    }
  }

  platform::Error ClassLine(size_t level, usbids::ClassCode id, std::string_view name) {
    switch (level) {
      case 0:
        class_ = tables.AddClass(id, name);
        // Makes a protocol line directly below a new class fail rather than join the previous
        // class's subclass.
        subclass_.reset();
        return {};
      case 1:
        if (!class_) return Malformed("subclass line without class line");
        subclass_ = tables.AddSubClass(*class_, id, name);
        return {};
      case 2:
        if (!subclass_) return Malformed("protocol line without subclass line");
        tables.AddProtocol(*subclass_, id, name);
        return {};
      default:
        return Malformed("too many levels of nesting for class");
    }
  }

  Block block_ = Block::kVendor;
  std::optional<uint32_t> vendor_, product_, class_, subclass_;  // the latest entry of each level
};

// Read and replaced only through the atomic shared_ptr functions; a plain access would race with
// LoadUSBIDS. It starts as empty tables, so readers need no null check.
std::shared_ptr<const Tables> g_tables = std::make_shared<const Tables>();

}  // namespace

platform::Result<Tables> ParseIDs(std::istream& in, size_t expectedBytes) {
  Parser parser;
  // Only a hint: with 0 nothing is reserved and the tables grow as lines arrive.
  parser.tables.ReserveFor(expectedBytes);
  LineReader reader(in);
  std::string_view line;
  for (int number = 0;; ++number) {
    switch (reader.Next(line)) {
      case LineReader::Outcome::kEnd:
        parser.tables.Compact();
        // A member of a local object is not moved implicitly on return, so the move is spelled out
        // to spare a copy of the tables.
        return std::move(parser.tables);
      case LineReader::Outcome::kTooLong:
        return platform::Error::Bare(platform::ErrorKind::kTooLarge, utils::FormatText("line %d: line too long", number));
      case LineReader::Outcome::kReadError:
        return platform::Error::Bare(platform::ErrorKind::kSystem, "read usb.ids: input/output error");
      case LineReader::Outcome::kLine:
        break;
    }
    // Only a # in the first column marks a comment; after a tab it is parsed as part of an entry.
    if (line.empty() || line[0] == '#') continue;
    if (const platform::Error failure = parser.Line(line)) {
      return platform::Error::Bare(failure.Kind(), utils::FormatText("line %d: %s", number, failure.Message()));
    }
  }
}

std::shared_ptr<const Tables> CurrentTables() { return std::atomic_load(&g_tables); }

void LoadUSBIDS() {
  std::ifstream file("usb.ids", std::ios::binary);
  // Returning here leaves g_tables as it was, whereas a list that opens but fails to parse is
  // replaced by empty tables below.
  if (!file) {
    logging::ConsoleLine(utils::FormatText("load usb ids fail, err: %s", "open usb.ids: " + std::string(std::strerror(errno))));
    return;
  }
  std::error_code sizeError;
  const auto size = std::filesystem::file_size("usb.ids", sizeError);
  platform::Result<Tables> parsed = ParseIDs(file, sizeError ? 0 : static_cast<size_t>(size));
  // A list that fails leaves the tables empty, as before it was read.
  auto tables = parsed ? std::make_shared<const Tables>(std::move(*parsed)) : std::make_shared<const Tables>();
  // The tables are complete before this store. Readers holding the old pointer keep the old tables
  // alive until they let go.
  std::atomic_store(&g_tables, std::move(tables));
  if (!parsed) logging::ConsoleLine(utils::FormatText("load usb ids fail, err: %s", parsed.Failure().Message()));
}

// Products are searched only under their vendor, so an unknown vendor makes both names "Unknown".
// The names are copied, so the result outlives the tables.
DeviceNames LookupNames(const Tables& tables, usbids::UsbId vendor, usbids::UsbId product) {
  const auto v = tables.Vendor(vendor);
  if (!v) return {"Unknown", "Unknown"};
  const auto p = tables.Product(*v, product);
  return {std::string(v->name), p ? std::string(p->name) : "Unknown"};
}

}  // namespace usbids
