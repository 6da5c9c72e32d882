// Thread-safe calendar conversions of the current time.
#pragma once

#include <chrono>
#include <ctime>

namespace utils {

std::tm LocalTime(std::time_t when);
std::tm UtcTime(std::time_t when);

inline std::tm LocalTimeNow() {
  return LocalTime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

}  // namespace utils
