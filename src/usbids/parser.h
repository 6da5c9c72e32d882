// The public usb.ids list: its parser and the process-wide vendor and class tables.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "usbids/id_types.h"

namespace usbids {

struct Product {
  std::string Name;
  std::optional<std::unordered_map<usbids::UsbId, std::string>> Interfaces;  // absent until the first interface line
};

struct Vendor {
  std::string Name;
  std::optional<std::unordered_map<usbids::UsbId, usbids::Product>> Products;  // absent until the first product line
};

struct SubClass {
  std::string Name;
  std::optional<std::unordered_map<usbids::ProtocolCode, std::string>> Protocols;  // absent until the first protocol line
};

struct Class {
  std::string Name;
  std::optional<std::unordered_map<usbids::ClassCode, usbids::SubClass>> SubClasses;  // absent until the first subclass line
};

using VendorTable = std::unordered_map<usbids::UsbId, Vendor>;
using ClassTable = std::unordered_map<usbids::ClassCode, Class>;

struct ParseResult {
  VendorTable vendors;
  ClassTable classes;
  std::string error;  // empty on success; on error both tables are empty
};

// Parses the usb.ids format from any stream, line by line through a 512-byte line buffer.
ParseResult ParseIDs(std::istream& in);

struct Tables {
  VendorTable vendors;
  ClassTable classes;
};

// The process-wide tables: empty until LoadUSBIDS publishes new ones, which it does in one step,
// so a reader holds either the empty tables or the complete new ones. Never changed afterwards.
std::shared_ptr<const Tables> CurrentTables();

// Loads "usb.ids" from the working directory into the process-wide tables. A missing or malformed
// file is reported on the console and leaves both tables empty.
void LoadUSBIDS();

// Vendor and product names for naming a device: "Unknown" for what the tables do not hold.
struct DeviceNames {
  std::string vendor;
  std::string product;
};
DeviceNames LookupNames(const Tables& tables, usbids::UsbId vendor, usbids::UsbId product);

}  // namespace usbids
