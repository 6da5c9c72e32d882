// vhci-emu's client commands.
#include "client.h"

#include <cstdio>
#include <cstring>
#include <iostream>

#include "frames.h"
#include "vhci-ports/vhci_ports.h"
#include "options.h"
#include "unix_socket.h"

namespace vhci_emu {
namespace {

// Longer than the daemon's own 10 s wait for a reply, so that its answer is what the user sees.
constexpr int kClientTimeoutSeconds = 30;

// error and output mean something only while failure is empty: after a failed exchange error can
// still be 0, so test failure first.
struct Answer {
  std::string failure;  // the exchange itself failed: no daemon, a closed connection
  uint32_t error = 0;
  std::vector<uint8_t> output;
};

// Opens a connection for this one request, sends the whole frame, then reads the fixed-size reply
// header and as much output as it announces. capacity goes into the request and also bounds what
// is accepted back.
Answer Exchange(const std::string& socketPath, uint32_t code, const std::vector<uint8_t>& input, uint32_t capacity) {
  Answer answer;
  Fd fd;
  answer.failure = ConnectUnix(socketPath, kClientTimeoutSeconds, fd);
  if (!answer.failure.empty()) return answer;
  const std::vector<uint8_t> request = RequestFrame(code, input, capacity);
  uint8_t header[kReplyHeaderSize];
  answer.failure = SendAll(fd.Get(), request.data(), request.size());
  if (answer.failure.empty()) answer.failure = ReceiveAll(fd.Get(), header, sizeof header);
  if (!answer.failure.empty()) return answer;
  answer.error = GetLe32(header);
  const uint32_t length = GetLe32(header + 4);
  // Checked before the resize: the length comes off the wire, and a value such as 0xFFFFFFFF would
  // otherwise ask for 4 GiB.
  if (length > capacity) {
    answer.failure = "reply output of " + std::to_string(length) + " bytes exceeds the capacity";
    return answer;
  }
  answer.output.resize(length);
  // If this fails, output already has its full size but not all of its bytes.
  if (length) answer.failure = ReceiveAll(fd.Get(), answer.output.data(), length);
  return answer;
}

// Prints the failure or the driver's error number on standard error; true when there was one.
bool ReportFailure(const Answer& answer) {
  if (!answer.failure.empty()) {
    std::cerr << "vhci-emu: " << answer.failure << "\n";
    return true;
  }
  if (answer.error != 0) {
    std::cerr << answer.error << "\n";
    return true;
  }
  return false;
}

std::string HexBytes(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

// The text ends at the first zero byte, or fills the whole width when there is none; giving memchr
// the width keeps the read inside the field.
std::string Text(const uint8_t* field, size_t width) {
  const void* end = std::memchr(field, 0, width);
  return std::string(reinterpret_cast<const char*>(field),
                     end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - field) : width);
}

// Low byte first: bytes 34 12 give 0x1234.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

const char* SpeedName(uint8_t speed) {
  switch (speed) {
    case VHCI_SPEED_FULL:
      return "full";
    case VHCI_SPEED_HIGH:
      return "high";
    case VHCI_SPEED_SUPER:
      return "super";
    default:
      return "unknown";
  }
}

// r must point at a full record. The port is a signed byte, and the casts to int make the stream
// print numbers instead of characters.
void PrintPortRecord(const uint8_t* r) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", Le16(r + VHCI_RECORD_VENDOR), Le16(r + VHCI_RECORD_PRODUCT));
  std::cout << "port " << static_cast<int>(static_cast<int8_t>(r[VHCI_RECORD_PORT])) << ": " << ids << " speed "
            << static_cast<int>(r[VHCI_RECORD_SPEED]) << " (" << SpeedName(r[VHCI_RECORD_SPEED]) << ") status "
            << GetLe32(r + VHCI_RECORD_STATUS) << " busid " << Text(r + VHCI_RECORD_BUSID, VHCI_BUSID_SIZE) << " host "
            << Text(r + VHCI_RECORD_HOST, VHCI_HOST_SIZE) << "\n";
}

int UsageError(const std::string& message) {
  std::cerr << "vhci-emu: " << message << "\n" << Usage();
  return 2;
}

}  // namespace

int RunGetDescriptor(const std::string& socketPath, const std::vector<std::string>& arguments) {
  long port = 0;
  // Type 1 with 18 bytes is the USB device descriptor, asked for when only PORT is given.
  long type = 1;
  long length = 18;
  if (arguments.empty() || arguments.size() > 3) return UsageError("get-descriptor takes PORT [TYPE [LENGTH]]");
  // The port travels as one signed byte: -1 is sent as 0xFF.
  if (!ParseInteger(arguments[0], -128, 127, port)) return UsageError("PORT is not a number from -128 to 127");
  if (arguments.size() > 1 && !ParseInteger(arguments[1], 0, 255, type)) return UsageError("TYPE is not a byte");
  if (arguments.size() > 2 && !ParseInteger(arguments[2], 0, 65535, length)) {
    return UsageError("LENGTH is not a number from 0 to 65535");
  }
  // LENGTH goes low byte first: 300 is 0x012C and is sent as 2C 01.
  const std::vector<uint8_t> input = {static_cast<uint8_t>(port), static_cast<uint8_t>(type), static_cast<uint8_t>(length),
                                      static_cast<uint8_t>(length >> 8)};
  const Answer answer =
      Exchange(socketPath, VHCI_CODE_TEST_GET_DESCRIPTOR, input, static_cast<uint32_t>(VHCI_USBIP_HEADER_SIZE + length));
  if (ReportFailure(answer)) return 1;
  // Guards the status read below and the later subtraction, which would wrap around on a shorter
  // reply.
  if (answer.output.size() < VHCI_USBIP_HEADER_SIZE) {
    std::cerr << "vhci-emu: reply shorter than a USB/IP header\n";
    return 1;
  }
  // Any non-zero status is a failed transfer, whichever byte order the box wrote it in.
  const uint8_t* status = answer.output.data() + VHCI_USBIP_STATUS;
  if (status[0] || status[1] || status[2] || status[3]) {
    std::cerr << "vhci-emu: transfer failed, status bytes " << HexBytes(status, 4) << "\n";
    return 1;
  }
  const size_t data = answer.output.size() - VHCI_USBIP_HEADER_SIZE;
  std::cout << HexBytes(answer.output.data() + VHCI_USBIP_HEADER_SIZE, data) << std::endl;
  return 0;
}

int RunPorts(const std::string& socketPath, const std::vector<std::string>& arguments) {
  if (!arguments.empty()) return UsageError("ports takes no arguments");
  // Room for VHCI_MAX_PORTS records and one more, since a record with a negative port ends the
  // list.
  const Answer answer = Exchange(socketPath, VHCI_CODE_PORT_RECORDS, {}, (VHCI_MAX_PORTS + 1) * VHCI_RECORD_SIZE);
  if (ReportFailure(answer)) return 1;
  // Only whole records are read; trailing bytes short of one are ignored, and a list without an
  // end record stops with the output.
  for (size_t at = 0; at + VHCI_RECORD_SIZE <= answer.output.size(); at += VHCI_RECORD_SIZE) {
    const uint8_t* record = answer.output.data() + at;
    if (static_cast<int8_t>(record[VHCI_RECORD_PORT]) < 0) break;
    PrintPortRecord(record);
  }
  std::cout.flush();
  return 0;
}

}  // namespace vhci_emu
