// The control exchanges with a box about one device: import it, fetch its descriptors over the
// imported connection, and release it. Each failure is a diagnostic.
#pragma once

#include <cstdint>
#include <string>

#include "attach/box_connection.h"
#include "platform/error.h"
#include "usbip/proto.h"

namespace attach {

// The import exchange up to the box's device record. Failures: kExchangeFailed, kVersionMismatch,
// kMalformed (another reply, another bus id), kBusy (lent to another computer), kNotFound (no such
// bus id), kDeclined (any other refusal).
platform::Result<usbip::DeviceSummaryHeader> ImportDevice(SocketHandle socket, const std::string& busid);

// One descriptor of the imported device, length bytes of it into buffer; a reply longer than asked
// is read to its end and dropped. kFailed.
platform::Error FetchDescriptor(SocketHandle socket, uint8_t type, uint32_t devid, uint8_t* buffer, uint16_t length);
// The configuration descriptor's total length (at least its 9-byte header). kFailed.
platform::Result<uint16_t> FetchConfigLength(SocketHandle socket, uint32_t devid);
// The whole configuration descriptor into buffer, which holds capacity bytes. kFailed.
platform::Error FetchConfigDescriptor(SocketHandle socket, uint32_t devid, uint8_t* buffer, uint16_t capacity);

// Asks the box at host to release the device, on a connection of its own (10 s limits). Failures:
// kUnreachable, kExchangeFailed.
platform::Error ReleaseDevice(const std::string& host, const std::string& busid);

}  // namespace attach
