// The texts of an attach that the box or the driver refused.
#pragma once

#include <string>

namespace devices {

// The text of refusal n (the API answers it with code 1000 + n).
std::string RefusalMessage(int n, const std::string& busid);

// Whether refusal n says the device cannot be had now (in use elsewhere, no such bus id, no
// driver, no free port), rather than that something failed on the way.
inline bool IsStandingRefusal(int n) { return n >= 7 && n <= 10; }

}  // namespace devices
