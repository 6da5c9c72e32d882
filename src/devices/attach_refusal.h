// The codes and texts of an attach that the box or the driver refused.
#pragma once

#include <string>

namespace devices {

// The code the API answers a refused attach with is 1000 plus the size of the native error code;
// these four say that the device cannot be had now, rather than that something failed on the way.
// The front-end and the command-line client tell them apart by these numbers.
enum class RefusalCode : int {
  kInUse = 1007,        // ERR_EXIST: the box lends the device to another computer
  kNoSuchBusId = 1008,  // ERR_NOTEXIST
  kNoDriver = 1009,     // ERR_DRIVER: the virtual host controller driver is not loaded
  kNoFreePort = 1010,   // ERR_PORTFULL
};

// The API's code for an attach refused with this native error code (given negative or not).
int RefusalCodeFor(int nativeCode);

// The text that goes with the API's code for a refusal.
std::string RefusalMessage(int refusalCode, const std::string& busid);

// Whether the refusal is one of the four that will not change soon.
inline bool IsStandingRefusal(int refusalCode) {
  return refusalCode >= static_cast<int>(RefusalCode::kInUse) && refusalCode <= static_cast<int>(RefusalCode::kNoFreePort);
}

}  // namespace devices
