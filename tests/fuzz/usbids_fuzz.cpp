// libFuzzer target: the usb.ids parser on arbitrary bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_check.h"
#include "usbids/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  const platform::Result<usbids::Tables> tables = usbids::ParseIDs(in);
  if (!tables) {
    // A refused list names the line it stopped at (counted from zero) and keeps no tables.
    const platform::Error failure = tables.Failure();
    FUZZ_REQUIRE(failure.Message().rfind("line ", 0) == 0);
    FUZZ_REQUIRE(failure.Is(platform::ErrorKind::kMalformed) || failure.Is(platform::ErrorKind::kTooLarge));
    return 0;
  }
  // Every vendor and class the tables hold came from a line of its own.
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  FUZZ_REQUIRE(tables->VendorCount() + tables->ClassCount() <= lines);
  return 0;
}
