// Local calendar time, which needs the system's time zone.
#pragma once

#include <chrono>
#include <ctime>

namespace platform {

// Thread-safe, unlike std::localtime and its shared static buffer.
std::tm LocalTime(std::time_t when);

inline std::tm LocalTimeNow() { return LocalTime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())); }

}  // namespace platform
