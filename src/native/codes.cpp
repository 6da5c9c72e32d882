// Texts of the native codes.
#include "native/codes.h"

#include <cstdio>

namespace native {
namespace {
// Turns native error codes and reply statuses into the names log lines show, by indexing tables
// kept in enum order, with a hexadecimal fallback for other numbers.
std::string Unknown(const char* what, int value) {
  char text[128];
  std::snprintf(text, sizeof text, "Unknown %s code: %x", what, static_cast<unsigned>(value));
  return text;
}
}  // namespace

std::string err_code_text(int code) {
  static const char* const kNames[] = {"ERR_GENERAL", "ERR_INVARG",   "ERR_NETWORK", "ERR_VERSION",  "ERR_PROTOCOL", "ERR_STATUS",
                                       "ERR_EXIST",   "ERR_NOTEXIST", "ERR_DRIVER",  "ERR_PORTFULL", "ERR_ACCESS"};
  // Codes run downward from -1, so -3 picks index 2, ERR_NETWORK; zero and positive codes fall
  // through.
  if (code <= -1 && code >= -11) return kNames[-code - 1];
  return Unknown("err", code);
}

std::string op_status_text(int status) {
  static const char* const kNames[] = {"ST_OK", "ST_NA", "ST_DEV_BUSY", "ST_DEV_ERR", "ST_NODEV", "ST_ERROR"};
  if (status >= 0 && status <= 5) return kNames[status];
  return Unknown("op_code_status", status);
}

}  // namespace native
