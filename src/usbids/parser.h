// The public usb.ids list: its parser and the process-wide vendor and class tables.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "usbids/id_tables.h"

namespace usbids {

struct ParseResult {
  Tables tables;
  std::string error;  // empty on success; on error the tables are empty
};

// Parses the usb.ids format from any stream, line by line through a 512-byte line buffer. The
// tables make room at once for a list of expectedBytes, when the caller knows its size.
ParseResult ParseIDs(std::istream& in, size_t expectedBytes = 0);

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
