// Native error codes, reply status codes and their texts.
#pragma once

#include <string>

namespace native {

enum ErrorCode {
  ERR_GENERAL = -1,
  ERR_INVARG = -2,
  ERR_NETWORK = -3,
  ERR_VERSION = -4,
  ERR_PROTOCOL = -5,
  ERR_STATUS = -6,
  ERR_EXIST = -7,
  ERR_NOTEXIST = -8,
  ERR_DRIVER = -9,
  ERR_PORTFULL = -10,
  ERR_ACCESS = -11,
};

enum ReplyStatus { ST_OK = 0, ST_NA = 1, ST_DEV_BUSY = 2, ST_DEV_ERR = 3, ST_NODEV = 4, ST_ERROR = 5 };

// "ERR_NETWORK" and so on; "Unknown err code: fffffff4" for a code without a name.
std::string err_code_text(int code);
// "ST_NODEV" and so on; "Unknown op_code_status code: 9" for a status without a name.
std::string op_status_text(int status);

}  // namespace native
