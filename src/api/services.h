// The process-wide state that endpoints work on, handed to them explicitly.
#pragma once

#include <atomic>
#include <cstdint>

#include "api/keyed_mutex.h"
#include "api/native_api.h"
#include "config/config_store.h"

namespace api {

struct Services {
  config::ConfigStore& config;
  NativeApi native{};
  KeyedMutex locks{};
  // The service's idea of how many ports are attached: -1 until the start-up sweep counts them.
  std::atomic<int64_t> portNum{-1};
};

}  // namespace api
