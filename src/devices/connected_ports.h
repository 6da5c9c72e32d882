// The attached ports, read from the native port list.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "native/native_api.h"
#include "devices/attached_port.h"

namespace devices {

// 8196, not 8192: the size the port list has always been asked for with; a long list reaches the
// front-end cut at the same place as before.
constexpr int kPortBufferSize = 8196;

// Parses "port=01#status=6#…&…": one record per non-empty piece between "&", fields split at "#"
// and each at "=".
std::vector<AttachedPort> ParsePortText(const std::string& text);

// The native result and the ports; the list is built even when the result is not 0.
std::pair<int, std::vector<AttachedPort>> ListAttachedPorts(const native::NativeApi& native);

// The ports keyed by device key ("host:busid"); a later port with the same key wins.
std::pair<int, ConnectMap> AttachedPortsByKey(const native::NativeApi& native);

}  // namespace devices
