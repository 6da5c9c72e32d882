// libFuzzer target: the usb.ids parser on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "usbids/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const usbids::ParseResult result = usbids::ParseIDs(in);
  // A failed parse never leaves partial tables behind.
  if (!result.error.empty() && (result.tables.VendorCount() != 0 || result.tables.ClassCount() != 0)) __builtin_trap();
  return 0;
}
