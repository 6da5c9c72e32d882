// The public usb.ids list: its parser and the process-wide vendor and class tables.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "usbids/id_tables.h"

namespace usbids {

// Parses the usb.ids format from any stream, line by line through a 512-byte line buffer. The
// tables make room at once for a list of expectedBytes, when the caller knows its size. A line
// that does not fit the format fails with kMalformed, a line beyond the line buffer or a list
// beyond the tables' bounds with kTooLarge, a stream that cannot be read with kSystem; the
// message ("line 12: malformatted line ...") is the one the console shows.
platform::Result<Tables> ParseIDs(std::istream& in, size_t expectedBytes = 0);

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
