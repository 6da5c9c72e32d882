// Comparison of dotted version numbers, such as a box's software version against the lowest one
// the service works with.
#pragma once

#include <string>

namespace utils {

// -1, 0 or 1 as dotted version a is lower than, equal to or higher than b; missing or
// non-numeric parts count as 0.
int CompareVersion(const std::string& a, const std::string& b);

}  // namespace utils
