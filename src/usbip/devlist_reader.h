// Reading one device-list reply from any byte source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "usbip/proto.h"

namespace usbip {

// A source of bytes that reads exactly n bytes or fails: kPeerClosed ("EOF") when it ends before
// the first of them, kTruncated ("unexpected EOF") inside them, or the source's own failure.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual platform::Error ReadFull(uint8_t* buffer, size_t n) = 0;
  // A kTooLarge failure about what was read, with the source named as its read errors name it.
  virtual platform::Error Refuse(const std::string& what) const {
    return platform::Error::Bare(platform::ErrorKind::kTooLarge, what);
  }
};

// Bytes already in memory; running out is an error like a connection that ended early.
class MemoryReader final : public ByteReader {
 public:
  MemoryReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  platform::Error ReadFull(uint8_t* buffer, size_t n) override;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

// A box exports a few devices; a longer list is a fault, and refusing it bounds the memory a reply
// can take (an entry is at most 312 + 255 * 4 bytes).
constexpr uint32_t kMaxListedDevices = 4096;

// Reads the 12-byte reply start, then as many device entries as it announces, each with its
// interface records. Only the count is used from the reply start. The list grows with the records
// that actually arrive, never with the count the box claims. A reply that ends early fails with
// the reader's failure, a count beyond kMaxListedDevices with its Refuse; entries read before a
// failure are dropped.
platform::Result<std::vector<DeviceSummary>> ReadDevList(ByteReader& reader);

}  // namespace usbip
