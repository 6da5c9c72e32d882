// Device-list reply reading.
#include "usbip/devlist_reader.h"

#include <cstring>

namespace usbip {

// Reads a device-list reply through a ByteReader, which either fills the whole buffer or fails.
// ReadDevList takes the reply start, checks the announced count, then reads each device header
// followed by the interface records that header announces, passing on the first failure.
// MemoryReader serves the same reads from a block of memory it does not own.
platform::Error MemoryReader::ReadFull(uint8_t* buffer, size_t n) {
  using platform::Error;
  using platform::ErrorKind;
  const size_t remaining = size_ - offset_;
  if (remaining < n) {
    // Uses up the leftover bytes, so a later read reports "EOF" rather than "unexpected EOF".
    offset_ = size_;
    return remaining == 0 ? Error::Bare(ErrorKind::kPeerClosed, "EOF") : Error::Bare(ErrorKind::kTruncated, "unexpected EOF");
  }
  std::memcpy(buffer, data_ + offset_, n);
  offset_ += n;
  return {};
}

platform::Result<std::vector<DeviceSummary>> ReadDevList(ByteReader& reader) {
  uint8_t start[OpRepDevlist::kSize];
  if (platform::Error error = reader.ReadFull(start, sizeof start)) return error;
  const uint32_t count = UnpackOpRepDevlist(start).numDevices;
  // Checked before any record is read; exactly 4096 devices still pass.
  if (count > kMaxListedDevices) {
    return reader.Refuse("device list of " + std::to_string(count) + " devices is longer than any box's");
  }

  std::vector<DeviceSummary> devices;
  uint8_t record[DeviceSummaryHeader::kSize];
  for (uint32_t i = 0; i < count; ++i) {
    if (platform::Error error = reader.ReadFull(record, sizeof record)) return error;
    DeviceSummary summary{UnpackDeviceSummaryHeader(record), {}};
    for (uint8_t k = 0; k < summary.header.bNumInterfaces; ++k) {
      uint8_t bytes[DeviceInterface::kSize];
      if (platform::Error error = reader.ReadFull(bytes, sizeof bytes)) return error;
      summary.interfaces.push_back(UnpackDeviceInterface(bytes));
    }
    devices.push_back(std::move(summary));
  }
  return devices;
}

}  // namespace usbip
