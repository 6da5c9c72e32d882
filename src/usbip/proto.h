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

using USBIPControlCommand = uint16_t;

// A request code is its reply code with bit 15 set.
constexpr USBIPControlCommand USBIP_COMMAND_OP_REQ_DEVLIST = 0x8005;
constexpr USBIPControlCommand USBIP_COMMAND_OP_REP_DEVLIST = 0x0005;
constexpr USBIPControlCommand USBIP_COMMAND_OP_REQ_IMPORT = 0x8003;
constexpr USBIPControlCommand USBIP_COMMAND_OP_REP_IMPORT = 0x0003;
// The release request has no name in the header's text form: only the four codes above have one.
constexpr USBIPControlCommand USBIP_COMMAND_OP_REQ_RELEASE = 0x8006;
constexpr USBIPControlCommand USBIP_COMMAND_OP_REP_RELEASE = 0x0006;

// Boxes of this system speak version 1, not the 0x0111 of other USB/IP peers.
constexpr uint16_t kProtocolVersion = 1;

struct USBIPControlHeader {
  static constexpr size_t kSize = 8;
  uint16_t Version = 0;
  USBIPControlCommand CommandCode = 0;
  uint32_t Status = 0;
};

struct USBIPOpReqDevlist {
  static constexpr size_t kSize = 8;
  USBIPControlHeader Header{kProtocolVersion, USBIP_COMMAND_OP_REQ_DEVLIST, 0};
};

// The bus id field that follows an import or a release request's header, filled like every text
// field: the bus id, then zero bytes; one of 32 bytes fills it without a terminating zero, and a
// longer one is cut to 32. A box reads the field up to its first zero byte or its end, as it
// writes bus ids in its device records; cutting at 31 instead would name another device, the one
// whose bus id is the first 31 bytes.
constexpr size_t kBusIdFieldSize = 32;
using BusIdField = std::array<uint8_t, kBusIdFieldSize>;
BusIdField MakeBusIdField(std::string_view busid);

struct USBIPOpReqImport {
  static constexpr size_t kSize = USBIPControlHeader::kSize + kBusIdFieldSize;
  USBIPControlHeader Header{kProtocolVersion, USBIP_COMMAND_OP_REQ_IMPORT, 0};
  BusIdField BusId{};
};

// Asks the box to end the import of a device, whichever connection holds it.
struct USBIPOpReqRelease {
  static constexpr size_t kSize = USBIPControlHeader::kSize + kBusIdFieldSize;
  USBIPControlHeader Header{kProtocolVersion, USBIP_COMMAND_OP_REQ_RELEASE, 0};
  BusIdField BusId{};
};

USBIPOpReqImport MakeImportRequest(std::string_view busid);
USBIPOpReqRelease MakeReleaseRequest(std::string_view busid);

// The release reply is the header and then this signed, big-endian detach code.
constexpr size_t kDetachCodeSize = 4;

struct USBIPOpRepDevlist {
  static constexpr size_t kSize = 12;
  USBIPControlHeader Header;
  uint32_t NumDevices = 0;
};

// One exported device: the standard 312-byte record followed by this system's 580-byte extension
// (Status to ClientHost), which its boxes always send.
struct USBIPDeviceSummaryHeader {
  static constexpr size_t kSize = 892;
  std::array<uint8_t, 256> Path{};
  std::array<uint8_t, 32> BusId{};
  uint32_t Busnum = 0;
  uint32_t Devnum = 0;
  uint32_t Speed = 0;
  uint16_t IdVendor = 0;
  uint16_t IdProduct = 0;
  uint16_t BcdDevice = 0;
  uint8_t BDeviceClass = 0;
  uint8_t BDeviceSubclass = 0;
  uint8_t BDeviceProtocol = 0;
  uint8_t BConfigurationValue = 0;
  uint8_t BNumConfigurations = 0;
  uint8_t BNumInterfaces = 0;
  int32_t Status = 0;
  std::array<uint8_t, 256> Serial{};
  std::array<uint8_t, 256> Product{};
  std::array<uint8_t, 64> ClientHost{};
};

struct USBIPDeviceInterface {
  static constexpr size_t kSize = 4;
  uint8_t BInterfaceClass = 0;
  uint8_t BInterfaceSubclass = 0;
  uint8_t BInterfaceProtocol = 0;
  uint8_t Padding = 0;
};

// The import reply is the header and then one such record. Submit commands address the device by
// this id: Busnum in the high 16 bits, Devnum in the low.
uint32_t DeviceId(const USBIPDeviceSummaryHeader& record);
// Whether a record's bus id is busid, compared as texts over at most the field's 32 bytes.
bool SameBusId(const BusIdField& field, const char* busid);
// The bytes of a bus id field before its first zero byte.
std::string BusIdText(const BusIdField& field);

// The 48-byte headers of the submit command and its reply on an imported device's connection.
constexpr uint32_t USBIP_CMD_SUBMIT = 1;
constexpr uint32_t USBIP_RET_SUBMIT = 3;
constexpr uint32_t USBIP_DIR_IN = 1;  // device to host

// Every field is big-endian except Seqnum, which goes out least significant byte first: the boxes
// echo its four bytes as they came and read them in that order.
struct USBIPCmdSubmit {
  static constexpr size_t kSize = 48;
  uint32_t Command = USBIP_CMD_SUBMIT;
  uint32_t Seqnum = 0;
  uint32_t Devid = 0;
  uint32_t Direction = 0;
  uint32_t Endpoint = 0;
  uint32_t TransferFlags = 0;
  uint32_t TransferBufferLength = 0;
  uint32_t StartFrame = 0;
  uint32_t NumberOfPackets = 0;
  uint32_t Interval = 0;
  std::array<uint8_t, 8> Setup{};
};

// A standard GET_DESCRIPTOR of descriptor index 0 of type, for length bytes, on the control
// endpoint, device to host.
USBIPCmdSubmit MakeGetDescriptorSubmit(uint32_t seqnum, uint32_t devid, uint8_t type, uint16_t length);

// The fields of a submit reply that the client reads; the rest of its 48 bytes are not examined.
struct USBIPRetSubmit {
  static constexpr size_t kSize = 48;
  uint32_t Command = 0;
  // Read least significant byte first, as the client's diagnostics print it; only compared with 0.
  int32_t Status = 0;
  uint32_t ActualLength = 0;
};

// One device entry of a device-list reply, with its interfaces in wire order.
struct USBIPDeviceSummary {
  USBIPDeviceSummaryHeader Header;
  std::vector<USBIPDeviceInterface> DeviceInterface;
};

// Packing appends exactly kSize bytes; unpacking reads exactly kSize bytes from data.
void Pack(const USBIPControlHeader& record, std::vector<uint8_t>& out);
void Pack(const USBIPOpReqDevlist& record, std::vector<uint8_t>& out);
void Pack(const USBIPOpRepDevlist& record, std::vector<uint8_t>& out);
void Pack(const USBIPDeviceSummaryHeader& record, std::vector<uint8_t>& out);
void Pack(const USBIPDeviceInterface& record, std::vector<uint8_t>& out);
void Pack(const USBIPOpReqImport& record, std::vector<uint8_t>& out);
void Pack(const USBIPOpReqRelease& record, std::vector<uint8_t>& out);
void Pack(const USBIPCmdSubmit& record, std::vector<uint8_t>& out);

USBIPControlHeader UnpackControlHeader(const uint8_t* data);
USBIPOpRepDevlist UnpackOpRepDevlist(const uint8_t* data);
USBIPDeviceSummaryHeader UnpackDeviceSummaryHeader(const uint8_t* data);
USBIPDeviceInterface UnpackDeviceInterface(const uint8_t* data);
USBIPRetSubmit UnpackRetSubmit(const uint8_t* data);
int32_t UnpackDetachCode(const uint8_t* data);

// Diagnostic text forms, for debugging output only.
std::string ToString(const USBIPControlHeader& record);
std::string ToString(const USBIPDeviceSummaryHeader& record);
std::string ToString(const USBIPDeviceInterface& record);

// Name of a known command code, or empty.
std::string CommandName(USBIPControlCommand code);

// The status a box answers a control request with.
enum class ReplyStatus : int { kOk = 0, kNotAvailable = 1, kDeviceBusy = 2, kDeviceError = 3, kNoDevice = 4, kError = 5 };
// "ST_NODEV" and so on, as diagnostics name them; "Unknown op_code_status code: 9" for a status
// without a name.
std::string ReplyStatusName(int status);

}  // namespace usbip
