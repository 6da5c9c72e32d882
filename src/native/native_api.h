// The native entry points as the service calls them; tests put fakes in their place.
#pragma once

#include "native/native.h"

namespace native {

struct NativeApi {
  int (*attach_device)(const char*, const char*, const char*, int*, int) = ::attach_device;
  int (*check_attacher)() = ::check_attacher;
  int (*detach_port)(const char*, const char*, const char*) = ::detach_port;
  int (*send_detach)(const char*, const char*) = ::send_detach;
  int (*list_imported_devices)(int, char*, int) = ::list_imported_devices;
};

}  // namespace native
