// Device-list reply reading.
#include "usbip/devlist_reader.h"

#include <cstring>

namespace usbip {

platform::Error MemoryReader::ReadFull(uint8_t* buffer, size_t n) {
  using platform::Error;
  using platform::ErrorKind;
  const size_t remaining = size_ - offset_;
  if (remaining < n) {
    offset_ = size_;
    return remaining == 0 ? Error::Bare(ErrorKind::kPeerClosed, "EOF") : Error::Bare(ErrorKind::kTruncated, "unexpected EOF");
  }
  std::memcpy(buffer, data_ + offset_, n);
  offset_ += n;
  return {};
}

platform::Result<std::vector<USBIPDeviceSummary>> ReadDevList(ByteReader& reader) {
  uint8_t start[USBIPOpRepDevlist::kSize];
  if (platform::Error error = reader.ReadFull(start, sizeof start)) return error;
  const uint32_t count = UnpackOpRepDevlist(start).NumDevices;
  if (count > kMaxListedDevices) {
    return reader.Refuse("device list of " + std::to_string(count) + " devices is longer than any box's");
  }

  std::vector<USBIPDeviceSummary> devices;
  uint8_t record[USBIPDeviceSummaryHeader::kSize];
  for (uint32_t i = 0; i < count; ++i) {
    if (platform::Error error = reader.ReadFull(record, sizeof record)) return error;
    USBIPDeviceSummary summary{UnpackDeviceSummaryHeader(record), {}};
    for (uint8_t k = 0; k < summary.Header.BNumInterfaces; ++k) {
      uint8_t bytes[USBIPDeviceInterface::kSize];
      if (platform::Error error = reader.ReadFull(bytes, sizeof bytes)) return error;
      summary.DeviceInterface.push_back(UnpackDeviceInterface(bytes));
    }
    devices.push_back(std::move(summary));
  }
  return devices;
}

}  // namespace usbip
