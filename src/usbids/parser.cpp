// usb.ids parsing and publication.
#include "usbids/parser.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "logging/console.h"
#include "utils/format_text.h"

namespace usbids {
namespace {

constexpr size_t kLineBuffer = 512;

// Reads lines the way a 512-byte buffered line reader does: a line must fit in the buffer with
// its line feed, and "\r\n" or "\n" is dropped from its end.
class LineReader {
 public:
  enum class Outcome { Line, End, TooLong, ReadError };

  explicit LineReader(std::istream& in) : in_(in) {}

  Outcome Next(std::string& line) {
    line.clear();
    std::istream::int_type c;
    while ((c = in_.get()) != std::istream::traits_type::eof()) {
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Outcome::Line;
      }
      line.push_back(static_cast<char>(c));
      if (line.size() == kLineBuffer) return Outcome::TooLong;
    }
    if (in_.bad()) return Outcome::ReadError;
    return line.empty() ? Outcome::End : Outcome::Line;
  }

 private:
  std::istream& in_;
};

// strconv.ParseUint(text, 16, 16) and its error texts: the first bad digit or the first digit that
// overflows decides the error.
std::string ParseHexId(const std::string& text, uint16_t& out) {
  const std::string syntax = "strconv.ParseUint: parsing " + utils::QuoteText(text) + ": invalid syntax";
  if (text.empty()) return syntax;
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
      return syntax;
    }
    value = value * 16 + static_cast<uint32_t>(digit);
    if (value > 0xFFFF) return "strconv.ParseUint: parsing " + utils::QuoteText(text) + ": value out of range";
  }
  out = static_cast<uint16_t>(value);
  return "";
}

class Parser {
 public:
  std::string Line(const std::string& line) {
    const auto split = line.find("  ");
    if (split == std::string::npos) return "malformatted line " + utils::QuoteText(line);
    const std::string name = line.substr(split + 2);
    std::string head = line.substr(0, split);
    size_t level = 0;
    while (level < head.size() && head[level] == '\t') ++level;
    head = head.substr(level);
    std::string idText = head;
    const auto space = head.find(' ');
    if (space != std::string::npos) {
      kind_ = head.substr(0, space);
      idText = head.substr(space + 1);
    }
    uint16_t id = 0;
    const std::string idError = ParseHexId(idText, id);
    if (!idError.empty()) return "malformatted id " + utils::QuoteText(idText) + ": " + idError;
    if (kind_.empty()) return VendorLine(level, id, name);
    if (kind_ == "C") return ClassLine(level, static_cast<usbids::ClassCode>(id & 0xFF), name);
    return "";  // other sections are not kept
  }

  VendorTable vendors;
  ClassTable classes;

 private:
  std::string VendorLine(size_t level, usbids::UsbId id, const std::string& name) {
    switch (level) {
      case 0:
        vendors[id] = Vendor{name, std::nullopt};
        vendor_ = &vendors[id];
        product_ = nullptr;
        return "";
      case 1:
        if (!vendor_) return "product line without vendor line";
        if (!vendor_->Products) vendor_->Products.emplace();
        (*vendor_->Products)[id] = Product{name, std::nullopt};
        product_ = &(*vendor_->Products)[id];
        return "";
      case 2:
        if (!product_) return "interface line without device line";
        if (!product_->Interfaces) product_->Interfaces.emplace();
        (*product_->Interfaces)[id] = name;
        return "";
      default:
        return "too many levels of nesting for vendor block";
    }
  }

  std::string ClassLine(size_t level, usbids::ClassCode id, const std::string& name) {
    switch (level) {
      case 0:
        classes[id] = Class{name, std::nullopt};
        class_ = &classes[id];
        subclass_ = nullptr;
        return "";
      case 1:
        if (!class_) return "subclass line without class line";
        if (!class_->SubClasses) class_->SubClasses.emplace();
        (*class_->SubClasses)[id] = SubClass{name, std::nullopt};
        subclass_ = &(*class_->SubClasses)[id];
        return "";
      case 2:
        if (!subclass_) return "protocol line without subclass line";
        if (!subclass_->Protocols) subclass_->Protocols.emplace();
        (*subclass_->Protocols)[id] = name;
        return "";
      default:
        return "too many levels of nesting for class";
    }
  }

  std::string kind_;  // sticks until the next line that names a kind
  Vendor* vendor_ = nullptr;
  Product* product_ = nullptr;
  Class* class_ = nullptr;
  SubClass* subclass_ = nullptr;
};

std::shared_ptr<const Tables> g_tables = std::make_shared<const Tables>();

}  // namespace

ParseResult ParseIDs(std::istream& in) {
  Parser parser;
  parser.vendors.reserve(2800);
  LineReader reader(in);
  std::string line;
  for (int number = 0;; ++number) {
    switch (reader.Next(line)) {
      case LineReader::Outcome::End:
        return {std::move(parser.vendors), std::move(parser.classes), ""};
      case LineReader::Outcome::TooLong:
        return {{}, {}, utils::FormatText("line %d: line too long", number)};
      case LineReader::Outcome::ReadError:
        return {{}, {}, "read usb.ids: input/output error"};
      case LineReader::Outcome::Line:
        break;
    }
    if (line.empty() || line[0] == '#') continue;
    const std::string failure = parser.Line(line);
    if (!failure.empty()) return {{}, {}, utils::FormatText("line %d: %s", number, failure)};
  }
}

std::shared_ptr<const Tables> CurrentTables() { return std::atomic_load(&g_tables); }

void LoadUSBIDS() {
  std::ifstream file("usb.ids", std::ios::binary);
  if (!file) {
    logging::ConsoleLine(utils::FormatText("load usb ids fail, err: %s", "open usb.ids: " + std::string(std::strerror(errno))));
    return;
  }
  ParseResult parsed = ParseIDs(file);
  auto tables = std::make_shared<const Tables>(Tables{std::move(parsed.vendors), std::move(parsed.classes)});
  std::atomic_store(&g_tables, std::move(tables));
  if (!parsed.error.empty()) logging::ConsoleLine(utils::FormatText("load usb ids fail, err: %s", parsed.error));
}

DeviceNames LookupNames(const Tables& tables, usbids::UsbId vendor, usbids::UsbId product) {
  const auto v = tables.vendors.find(vendor);
  if (v == tables.vendors.end()) return {"Unknown", "Unknown"};
  if (v->second.Products) {
    const auto p = v->second.Products->find(product);
    if (p != v->second.Products->end()) return {v->second.Name, p->second.Name};
  }
  return {v->second.Name, "Unknown"};
}

}  // namespace usbids
