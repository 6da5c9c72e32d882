// The state every device operation shares: the native entry points, one lock per device key and
// the count of attached ports.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "devices/keyed_mutex.h"
#include "native/native_api.h"

namespace devices {

// The key that names one device of one box everywhere: "host:busid".
inline std::string DeviceKey(const std::string& host, const std::string& busid) { return host + ":" + busid; }

struct DeviceState {
  native::NativeApi native{};
  KeyedMutex locks{};
  // The service's idea of how many ports are attached: -1 until the start-up sweep counts them.
  std::atomic<int64_t> portNum{-1};
};

}  // namespace devices
