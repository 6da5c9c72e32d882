// USB/IP records of the box control port: the control records, the import and release requests, the
// submit header of an imported device, their packing and their diagnostic text forms.
// Pure: bytes in, records out, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace usbip {

using ControlCommand = uint16_t;

// A request code is its reply code with bit 15 set.
constexpr ControlCommand kOpReqDevlist = 0x8005;
constexpr ControlCommand kOpRepDevlist = 0x0005;
constexpr ControlCommand kOpReqImport = 0x8003;
constexpr ControlCommand kOpRepImport = 0x0003;
// The release request has no name in the header's text form: only the four codes above have one.
constexpr ControlCommand kOpReqRelease = 0x8006;
constexpr ControlCommand kOpRepRelease = 0x0006;

// Boxes of this system speak version 1, not the 0x0111 of other USB/IP peers.
constexpr uint16_t kProtocolVersion = 1;

struct ControlHeader {
  static constexpr size_t kSize = 8;
  uint16_t version = 0;
  ControlCommand commandCode = 0;
  uint32_t status = 0;
};

struct OpReqDevlist {
  static constexpr size_t kSize = 8;
  ControlHeader header{kProtocolVersion, kOpReqDevlist, 0};
};

// The bus id field that follows an import or a release request's header, filled like every text
// field: the bus id, then zero bytes; one of 32 bytes fills it without a terminating zero, and a
// longer one is cut to 32. A box reads the field up to its first zero byte or its end, as it
// writes bus ids in its device records; cutting at 31 instead would name another device, the one
// whose bus id is the first 31 bytes.
constexpr size_t kBusIdFieldSize = 32;
using BusIdField = std::array<uint8_t, kBusIdFieldSize>;
BusIdField MakeBusIdField(std::string_view busid);

struct OpReqImport {
  static constexpr size_t kSize = ControlHeader::kSize + kBusIdFieldSize;
  ControlHeader header{kProtocolVersion, kOpReqImport, 0};
  BusIdField busId{};
};

// Asks the box to end the import of a device, whichever connection holds it.
struct OpReqRelease {
  static constexpr size_t kSize = ControlHeader::kSize + kBusIdFieldSize;
  ControlHeader header{kProtocolVersion, kOpReqRelease, 0};
  BusIdField busId{};
};

OpReqImport MakeImportRequest(std::string_view busid);
OpReqRelease MakeReleaseRequest(std::string_view busid);

// The release reply is the header and then this signed, big-endian detach code.
constexpr size_t kDetachCodeSize = 4;

struct OpRepDevlist {
  static constexpr size_t kSize = 12;
  ControlHeader header;
  uint32_t numDevices = 0;
};

// One exported device: the standard 312-byte record followed by this system's 580-byte extension
// (status to clientHost), which its boxes always send.
struct DeviceSummaryHeader {
  static constexpr size_t kSize = 892;
  std::array<uint8_t, 256> path{};
  std::array<uint8_t, 32> busId{};
  uint32_t busnum = 0;
  uint32_t devnum = 0;
  uint32_t speed = 0;
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0;
  uint8_t bDeviceClass = 0;
  uint8_t bDeviceSubclass = 0;
  uint8_t bDeviceProtocol = 0;
  uint8_t bConfigurationValue = 0;
  uint8_t bNumConfigurations = 0;
  uint8_t bNumInterfaces = 0;
  int32_t status = 0;
  std::array<uint8_t, 256> serial{};
  std::array<uint8_t, 256> product{};
  std::array<uint8_t, 64> clientHost{};
};

struct DeviceInterface {
  static constexpr size_t kSize = 4;
  uint8_t bInterfaceClass = 0;
  uint8_t bInterfaceSubclass = 0;
  uint8_t bInterfaceProtocol = 0;
  uint8_t padding = 0;
};

// The import reply is the header and then one such record. Submit commands address the device by
// this id: busnum in the high 16 bits, devnum in the low.
uint32_t DeviceId(const DeviceSummaryHeader& record);
// Whether a record's bus id is busid, compared as texts over at most the field's 32 bytes.
bool SameBusId(const BusIdField& field, const char* busid);
// The bytes of a bus id field before its first zero byte.
std::string BusIdText(const BusIdField& field);

// The 48-byte headers of the submit command and its reply on an imported device's connection.
constexpr uint32_t kCmdSubmit = 1;
constexpr uint32_t kRetSubmit = 3;
constexpr uint32_t kDirIn = 1;  // device to host

// Every field is big-endian except seqnum, which goes out least significant byte first: the boxes
// echo its four bytes as they came and read them in that order.
struct CmdSubmit {
  static constexpr size_t kSize = 48;
  uint32_t command = kCmdSubmit;
  uint32_t seqnum = 0;
  uint32_t devid = 0;
  uint32_t direction = 0;
  uint32_t endpoint = 0;
  uint32_t transferFlags = 0;
  uint32_t transferBufferLength = 0;
  uint32_t startFrame = 0;
  uint32_t numberOfPackets = 0;
  uint32_t interval = 0;
  std::array<uint8_t, 8> setup{};
};

// A standard GET_DESCRIPTOR of descriptor index 0 of type, for length bytes, on the control
// endpoint, device to host.
CmdSubmit MakeGetDescriptorSubmit(uint32_t seqnum, uint32_t devid, uint8_t type, uint16_t length);

// The fields of a submit reply that the client reads; the rest of its 48 bytes are not examined.
struct RetSubmit {
  static constexpr size_t kSize = 48;
  uint32_t command = 0;
  // Read least significant byte first, as the client's diagnostics print it; only compared with 0.
  int32_t status = 0;
  uint32_t actualLength = 0;
};

// One device entry of a device-list reply, with its interfaces in wire order.
struct DeviceSummary {
  DeviceSummaryHeader header;
  std::vector<DeviceInterface> interfaces;
};

// Packing appends exactly kSize bytes; unpacking reads exactly kSize bytes from data.
void Pack(const ControlHeader& record, std::vector<uint8_t>& out);
void Pack(const OpReqDevlist& record, std::vector<uint8_t>& out);
void Pack(const OpRepDevlist& record, std::vector<uint8_t>& out);
void Pack(const DeviceSummaryHeader& record, std::vector<uint8_t>& out);
void Pack(const DeviceInterface& record, std::vector<uint8_t>& out);
void Pack(const OpReqImport& record, std::vector<uint8_t>& out);
void Pack(const OpReqRelease& record, std::vector<uint8_t>& out);
void Pack(const CmdSubmit& record, std::vector<uint8_t>& out);

ControlHeader UnpackControlHeader(const uint8_t* data);
OpRepDevlist UnpackOpRepDevlist(const uint8_t* data);
DeviceSummaryHeader UnpackDeviceSummaryHeader(const uint8_t* data);
DeviceInterface UnpackDeviceInterface(const uint8_t* data);
RetSubmit UnpackRetSubmit(const uint8_t* data);
int32_t UnpackDetachCode(const uint8_t* data);

// Diagnostic text forms, for debugging output only.
std::string ToString(const ControlHeader& record);
std::string ToString(const DeviceSummaryHeader& record);
std::string ToString(const DeviceInterface& record);

// Name of a known command code, or empty.
std::string CommandName(ControlCommand code);

// The status a box answers a control request with.
enum class ReplyStatus : int { kOk = 0, kNotAvailable = 1, kDeviceBusy = 2, kDeviceError = 3, kNoDevice = 4, kError = 5 };
// "ST_NODEV" and so on, as diagnostics name them; "Unknown op_code_status code: 9" for a status
// without a name.
std::string ReplyStatusName(int status);

}  // namespace usbip
