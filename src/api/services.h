// The process-wide state that endpoints work on, handed to them explicitly.
#pragma once

#include "config/config_store.h"

namespace api {

struct Services {
  config::ConfigStore& config;
};

}  // namespace api
